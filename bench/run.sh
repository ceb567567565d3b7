#!/bin/sh
# Starts korvan on a temporary spool (free loopback ports), runs the load
# generator's phases against it and prints its JSON line; removes the spool.
# Usage: bench/run.sh [build-dir] [-c] [loadgen options...]
# -c gives the load generator the control port, so that it asks for a
# checkpoint before its reader phases (and can run xover1file); without it
# the readers see the server as a live site does.
# KORVAN_BIN and LOADGEN override the programs of the build directory.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-rel}
[ $# -gt 0 ] && shift
checkpoint=
if [ "${1:-}" = -c ]; then
    checkpoint=1
    shift
fi
bin=${KORVAN_BIN:-$build/korvan}
loadgen=${LOADGEN:-$build/loadgen}
groups=5
abspath() { case "$1" in /*) echo "$1" ;; *) echo "$(pwd)/$1" ;; esac; }
bin=$(abspath "$bin")
loadgen=$(abspath "$loadgen")

free_port() {
    python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-bench-XXXXXX")
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

i=0
: > "$work/active"
while [ $i -lt $groups ]; do
    echo "bench.g$i 0 1 y" >> "$work/active"
    i=$((i + 1))
done
printf 'junk 0 1 n\ncontrol 0 1 n\n' >> "$work/active"

port=$(free_port)
ctrl=$(free_port)
(
    cd "$work"
    exec env KORVANWORKDIR="$work" KORVANHOSTNAME=bench.korvan.example \
        KORVANNEWSPORT="$port" KORVANCONTROLPORT="$ctrl" "$bin" > "$work/server.log" 2>&1
) &
pid=$!

tries=0
until grep -qi "up and running" "$work/server.log" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "korvan did not start:" >&2
        cat "$work/server.log" >&2
        exit 1
    fi
    sleep 0.1
done

set -- -h 127.0.0.1 -p "$port" -g "$groups" -t "b$$" "$@"
[ -n "$checkpoint" ] && set -- -c "$ctrl" "$@"
"$loadgen" "$@"
