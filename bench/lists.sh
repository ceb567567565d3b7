#!/bin/sh
# Times the group lists of a large site: LIST ACTIVE and NEWGROUPS (every
# group new since 1997) against korvan on a spool of N groups, each with a
# line in the active times file. Prints per command the median, lowest and
# highest of the rounds in milliseconds (first status line to the final "."),
# the bytes of one listing and the machine's load.
# Usage: bench/lists.sh [build-dir] [groups] [rounds]   (100000 groups, 15 rounds)
# KORVAN_BIN overrides the program of the build directory; BENCH_CPUS pins
# the server as bench/run.sh says.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-rel}
groups=${2:-100000}
rounds=${3:-15}
bin=${KORVAN_BIN:-$build/korvan}
case "$bin" in /*) ;; *) bin=$(pwd)/$bin ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-lists-XXXXXX")
pid=
. "$here/bench/servers.sh"
trap 'stop_server; rm -rf "$work"' EXIT INT TERM

spool=$work/spool
times_spool
printf 'default b p\n' > "$spool/nntp_access"
run_korvan

python3 - "$port" "$rounds" "$groups" <<'EOF'
import socket, statistics, sys, time
port, rounds, groups = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port), timeout=120)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
buf = b""
def line():
    global buf
    while b"\r\n" not in buf:
        buf += s.recv(1 << 16)
    l, buf = buf.split(b"\r\n", 1)
    return l
line()
print("%d groups, %d rounds" % (groups, rounds))
for cmd, status in (("LIST ACTIVE", b"215"), ("NEWGROUPS 970101 000000 GMT", b"231")):
    times = []
    for r in range(rounds + 1):
        t0 = time.perf_counter()
        s.sendall(cmd.encode() + b"\r\n")
        data = bytearray()
        first = line()
        assert first.startswith(status), first
        data += buf
        buf = b""
        while not data.endswith(b"\r\n.\r\n"):
            data += s.recv(1 << 20)
        t = time.perf_counter() - t0
        if r > 0:                     # the first round warms the caches
            times.append(t * 1000)
    print("%-28s median %7.1f ms  min %7.1f  max %7.1f  %d bytes, %d lines"
          % (cmd, statistics.median(times), min(times), max(times), len(data),
             data.count(b"\r\n") - 1))
EOF
echo "load: $(uptime)"
