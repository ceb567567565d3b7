#!/bin/sh
# Scale bench: korvan as a site runs for months, at several sizes. One spool
# per build is grown in steps (nothing is removed between them): each step
# feeds what brings it to the next size, into 100 groups through 8 IHAVE
# connections and into one big group, then measures the readers warm, after
# kill -9 and start, after an orderly restart and after a checkpoint (the
# driver bench/scale.cpp prints a JSON line per size). The build's
# bench_history adds the history alone. Prints per build one table with each
# figure's growth from the smallest size to the largest, then the JSON lines;
# with two builds (each step runs both, in turns) also the ratio B / A at
# each size.
# Usage: bench/scale.sh [-s sizes] [-r repeats] [-k rounds] [-o dir] [build-dir [build-dir]]
# sizes: full (the default: 10000:100 100000:10000 1000000:200000), quick
#   (2000:100 10000:1000 50000:10000), or "FEED:BIG ..." giving the articles of
#   the 100 groups together and of the big group after each step, ascending.
# -r: timed requests per warm figure (their median counts; default 21).
# -k: kills, orderly restarts and checkpoints per size (the median counts;
#   default 3; the first kill follows the feed, its start-up is shown apart).
# -o: the directory that keeps the results (default: a temporary one).
# A build directory defaults to this tree's build-rel; korvan and
# bench_history come from it, the driver from this tree's build-rel (SCALE
# overrides it). BENCH_CPUS pins server and driver as bench/run.sh says.
# HISTORY=0 leaves bench_history out; HISTORY_ARGS gives its options (by
# default its count option, when its usage names one, set to the largest feed).
# Disk: the full sizes take about 5 GB and 1.2 million files per build. The
# spools are removed at the end, after every measurement; removals by
# earlier runs in the last 30 minutes are said in the output (ext4 passes over
# freshly freed inodes when it makes files, which slows intake severalfold).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
sizes=full
repeats=21
rounds=3
keep=
while getopts s:r:k:o: opt; do
    case $opt in
    s) sizes=$OPTARG ;;
    r) repeats=$OPTARG ;;
    k) rounds=$OPTARG ;;
    o) keep=$OPTARG ;;
    *) sed -n 's/^# Usage: //p' "$0" >&2; exit 1 ;;
    esac
done
shift $((OPTIND - 1))
case $sizes in
full) sizes="10000:100 100000:10000 1000000:200000" ;;
quick) sizes="2000:100 10000:1000 50000:10000" ;;
esac
[ $# -eq 0 ] && set -- "$here/build-rel"
if [ $# -gt 2 ]; then
    sed -n 's/^# Usage: //p' "$0" >&2
    exit 1
fi
abspath() { case "$1" in /*) echo "$1" ;; *) echo "$(pwd)/$1" ;; esac; }
scale=$(abspath "${SCALE:-$here/build-rel/scale}")
groups=100
stamp=${TMPDIR:-/tmp}/korvan-scale-removed
. "$here/bench/servers.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-scale-XXXXXX")
out=${keep:-$work/results}
mkdir -p "$out"
out=$(abspath "$out")
# The driver stops its server itself; one left by a failed driver is ended
# through the pid file of its spool.
cleanup() {
    for spool in "$work"/*/spool; do
        [ -d "$spool" ] || continue
        p=$(cat "$spool/korvan.pid" 2>/dev/null || true)
        if [ -n "$p" ] && [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$spool" ]; then
            kill -9 "$p" 2>/dev/null || true
        fi
        files=$(find "$spool" -type f | wc -l)
        rm -rf "$spool"
        # Only the removals of the last 30 minutes are kept.
        { awk -v now="$(date +%s)" '$1 > now - 1800' "$stamp" 2>/dev/null || true
          echo "$(date +%s) $files"; } > "$stamp.new"
        mv "$stamp.new" "$stamp"
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The JSON fields of the removals by earlier runs in the last 30 minutes
# (the stamp file holds a line "end-time files" per removal): the seconds
# since the last ended and the files of all. Empty when none is recent.
recent_removal() {
    [ -s "$stamp" ] || return 0
    awk -v now="$(date +%s)" '$1 > now - 1800 { n += $2; if ($1 > last) last = $1 }
        END { if (n) printf ",\"removal_before_s\":%d,\"removal_files\":%d", now - last, n }' \
        "$stamp"
}

# Makes the spool of build $1 and its result directory $2 (named a or b).
prepare_build() {
    res=$2
    mkdir -p "$res" "$work/$(basename "$res")"
    spool=$work/$(basename "$res")/spool
    abspath "$1" > "$res/build"
    extra_groups=bench.big
    new_spool
    echo "$port $ctrl" > "$work/$(basename "$res")/ports"
    : > "$res/scale.jsonl"
}

# One step on the spool of result directory $1: feed articles $feed to
# $next_feed, big group articles $big to $next_big.
run_step() {
    res=$1
    build=$(cat "$res/build")
    spool=$work/$(basename "$res")/spool
    read -r port ctrl < "$work/$(basename "$res")/ports"
    removal=$(recent_removal)
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "$(basename "$res"): feed to $next_feed, big group to $next_big (load $load)" >&2
    $pin "$scale" -k "$build/korvan" -d "$spool" -p "$port" -c "$ctrl" -g $groups \
        -f "$feed,$next_feed" -b "$big,$next_big" -r "$repeats" -R "$rounds" \
        -S "$start" > "$work/step.json"
    kb=$(du -sk "$spool" | cut -f1)
    extra="\"spool_kb\":$kb,\"load\":\"$load\"$removal"
    sed "s/}\$/,$extra}/" "$work/step.json" >> "$res/scale.jsonl"
}

# bench_history of build $1 into directory $2, with its count option when
# its usage names one.
run_history() {
    bh=$1/bench_history
    [ "${HISTORY:-1}" = 0 ] || [ ! -x "$bh" ] && return 0
    args=${HISTORY_ARGS-}
    if [ -z "${HISTORY_ARGS+set}" ]; then
        usage=$(tr -c '[:print:]' '\n' < "$bh" | grep -i 'usage: *bench_history' | head -n 1)
        opt=$(echo "$usage" | sed -n 's/.*\[\(-[A-Za-z]\) *[A-Za-z_]*\(count\|ids\|max\|number\)[A-Za-z_]*\].*/\1/p')
        last=${sizes##* }
        [ -n "$opt" ] && args="$opt ${last%:*}"
    fi
    mkdir -p "$work/history"
    echo "$(basename "$2"): bench_history $args" >&2
    # shellcheck disable=SC2086
    (cd "$work/history" && $pin "$bh" $args "$work/history") > "$2/history.txt"
    rm -rf "$work/history"
}

echo "load before: $(uptime)" > "$out/load"
start=$(date +%s)
prepare_build "$1" "$out/a"
dirs=$out/a
if [ $# -eq 2 ]; then
    prepare_build "$2" "$out/b"
    dirs="$out/a $out/b"
fi
# With two builds each step runs both, in turns (A B, B A, A B), so that a
# change of the machine's load meets both alike.
feed=0
big=0
n=0
for step in $sizes; do
    next_feed=${step%:*}
    next_big=${step#*:}
    order=$dirs
    [ $# -eq 2 ] && [ $((n % 2)) -eq 1 ] && order="$out/b $out/a"
    for res in $order; do
        run_step "$res"
    done
    feed=$next_feed
    big=$next_big
    n=$((n + 1))
done
for res in $dirs; do
    cp "$work/$(basename "$res")/spool/server.log" "$res/"
    run_history "$(cat "$res/build")" "$res"
done
echo "load after:  $(uptime)" >> "$out/load"
cat "$out/load"
if [ $# -eq 2 ]; then
    python3 "$here/bench/scale_table.py" "$out/a" "$out/b"
else
    python3 "$here/bench/scale_table.py" "$out/a"
fi
[ -n "$keep" ] && echo "results in $out"
exit 0
