#!/bin/sh
# Counts the instructions that korvan's connection threads spend on one load
# generator phase, under callgrind: a count that stays the same from run to
# run whatever else the machine does, so that a change of a few per cent in
# the work per request shows where timed rates cannot. Only the connection
# threads count (from their start to their end); start-up, the stop and the
# background threads do not. A reader phase (article*, xover*) reads what an
# ihave8 phase of the same size stored first, whose counts are zeroed before
# the phase.
# Usage: bench/callgrind.sh [-n N] [build-dir] phase [out-file]
#   -n N: articles of the phase (default 2000; posts as many)
# Prints the total and the instructions per request, and leaves the
# callgrind file (default build-dir/callgrind.PHASE.out) for
# callgrind_annotate [--inclusive=yes] FILE.
# The build should have symbols: build-prof (see bench/profile.sh) is best.
# BENCH_GROUP_PREFIX and BENCH_NEWSFEEDS give the groups and the newsfeeds
# file, as in bench/run.sh.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
n=2000
if [ "${1:-}" = -n ]; then
    n=$2
    shift 2
fi
build=$here/build-prof
case "${1:-}" in
    */* | build*) build=$1; shift ;;
esac
phase=${1:?usage: bench/callgrind.sh [-n N] [build-dir] phase [out-file]}
abspath() { case "$1" in /*) echo "$1" ;; *) echo "$(pwd)/$1" ;; esac; }
build=$(abspath "$build")
out=$(abspath "${2:-$build/callgrind.$phase.out}")
bin=$build/korvan
loadgen=${LOADGEN:-$here/build-rel/loadgen}
[ -x "$loadgen" ] || loadgen=$build/loadgen
groups=5
work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-callgrind-XXXXXX")
pid=
. "$here/bench/servers.sh"
trap 'stop_server; rm -rf "$work"' EXIT INT TERM

spool=$work/spool
new_spool
reader=
case $phase in article* | xover*) reader=1 ;; esac
(
    cd "$spool"
    exec env KORVANWORKDIR="$spool" KORVANHOSTNAME=bench.korvan.example \
        KORVANNEWSPORT="$port" KORVANCONTROLPORT="$ctrl" \
        valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
        --toggle-collect='ClientThread*' "$bin" > "$spool/server.log" 2>&1
) &
pid=$!
tries=0
until grep -qi "up and running" "$spool/server.log" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "korvan did not start under callgrind:" >&2
        cat "$spool/server.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -n "$reader" ]; then
    # shellcheck disable=SC2086
    "$loadgen" -p "$port" -g $groups $prefix_opt -t "w$$" -r ihave8 -n "$n" > /dev/null
    callgrind_control -z "$pid" > /dev/null 2>&1
fi
# shellcheck disable=SC2086
"$loadgen" -p "$port" -g $groups $prefix_opt -t "c$$" -r "$phase" -n "$n" -P "$n" > "$work/run.json"
stop_server
python3 - "$work/run.json" "$out" "$phase" <<'EOF'
import json, re, sys
run = json.load(open(sys.argv[1]))
requests = sum(v["ok"] + v["failed"] for v in run.values())
total = 0
with open(sys.argv[2]) as f:
    for line in f:
        m = re.match(r"(summary|totals): (\d+)", line)
        if m:
            total = int(m.group(2))
print("%s: %d requests, %d instructions, %.0f per request (%s)"
      % (sys.argv[3], requests, total, total / max(requests, 1), sys.argv[2]))
EOF
