# Shell functions of the bench scripts (sourced, not run): free loopback
# ports, korvan on a fresh spool (BENCH_HISTORY=N: with a history of N
# entries already), the null server, and their stop. The caller sets work (a
# temporary directory it removes), bin (korvan), nullserver and groups;
# start_* set pid and port (start_korvan also ctrl and spool); new_spool
# makes a spool alone, times_spool one of a large site's groups with their
# creation times, and run_korvan starts korvan on a spool the caller wrote.
# BENCH_CPUS (a taskset CPU list) keeps the servers on those CPUs; run the
# load generator through "$pin" too. BENCH_GROUP_PREFIX names the groups
# (bench.g by default: bench.g0 ...); BENCH_NEWSFEEDS names a newsfeeds file
# that korvan's spool gets (its program sites run in the spool); give the
# load generator "$prefix_opt", which names those groups to it.
pin=${BENCH_CPUS:+taskset -c $BENCH_CPUS}
prefix_opt=
[ -z "${BENCH_GROUP_PREFIX:-}" ] || prefix_opt="-G $BENCH_GROUP_PREFIX"

free_port() {
    python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop_server() {
    if [ -n "${pid:-}" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        pid=
    fi
}

# Makes a fresh spool in $spool whose active file holds bench.g0 ...
# bench.g<groups-1> (or those of BENCH_GROUP_PREFIX), the groups of
# $extra_groups (none when unset), junk and control, with a history of
# $BENCH_HISTORY entries when that is set and the newsfeeds file of
# BENCH_NEWSFEEDS, and sets port and ctrl to free loopback ports.
new_spool() {
    rm -rf "$spool"
    mkdir "$spool"
    i=0
    : > "$spool/active"
    while [ $i -lt "$groups" ]; do
        echo "${BENCH_GROUP_PREFIX:-bench.g}$i 0 1 y" >> "$spool/active"
        i=$((i + 1))
    done
    [ -z "${BENCH_NEWSFEEDS:-}" ] || cp "$BENCH_NEWSFEEDS" "$spool/newsfeeds"
    for g in ${extra_groups:-}; do
        echo "$g 0 1 y" >> "$spool/active"
    done
    printf 'junk 0 1 n\ncontrol 0 1 n\n' >> "$spool/active"
    if [ -n "${BENCH_HISTORY:-}" ]; then
        # A history of that many entries (without their articles), as a
        # site's that has taken them: korvan builds its index at start-up.
        python3 -c 'import sys
n = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    for i in range(n):
        t = 1700000000 + i // 100
        f.write("<%08x.%d@prefill.example> %d~-~%d 1500 bench.g%d:%d\n" % (i * 2654435761 % 4294967296, i, t, t, i % 5, i + 1))' \
            "$spool/history.pag" "$BENCH_HISTORY"
    fi
    port=$(free_port)
    ctrl=$(free_port)
}

# Makes a fresh spool in $spool as a large site has it: the active file holds
# bench.h<i % 97>.group<i> for i below $groups, junk and control, and each
# group has a line in the active times file.
times_spool() {
    rm -rf "$spool"
    mkdir "$spool"
    python3 - "$spool" "$groups" <<'EOF'
import sys
spool, n = sys.argv[1], int(sys.argv[2])
with open(spool + "/active", "w") as a, open(spool + "/active.times", "w") as t:
    for i in range(n):
        name = "bench.h%d.group%d" % (i % 97, i)
        a.write("%s %d 1 y\n" % (name, i))
        t.write("%s %d news@bench.example\n" % (name, 900000000 + i))
    a.write("junk 0 1 n\ncontrol 0 1 n\n")
EOF
}

# Starts korvan on a fresh spool of bench.g0 ... in $work/spool.
start_korvan() {
    spool=$work/spool
    new_spool
    run_korvan
}

# Starts korvan on the spool the caller wrote in $spool, on new free ports.
run_korvan() {
    port=$(free_port)
    ctrl=$(free_port)
    (
        cd "$spool"
        exec $pin env KORVANWORKDIR="$spool" KORVANHOSTNAME=bench.korvan.example \
            KORVANNEWSPORT="$port" KORVANCONTROLPORT="$ctrl" "$bin" > "$spool/server.log" 2>&1
    ) &
    pid=$!
    tries=0
    until grep -qi "up and running" "$spool/server.log" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "korvan did not start:" >&2
            cat "$spool/server.log" >&2
            exit 1
        fi
        sleep 0.1
    done
    # The prefilled history and the index built from it reach the disk
    # before the phases, which would otherwise wait for that writing.
    [ -z "${BENCH_HISTORY:-}" ] || sync
}

# Starts the null server on a free port; it ends by itself after an hour.
# With a directory, it is the storage floor and files its articles there.
start_null() {
    rm -f "$work/null.port"
    $pin "$nullserver" -p 0 -L 3600 ${1:+-s "$1"} > "$work/null.port" &
    pid=$!
    tries=0
    until [ -s "$work/null.port" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "the null server did not start" >&2
            exit 1
        fi
        sleep 0.05
    done
    port=$(cat "$work/null.port")
}
