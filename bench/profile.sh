#!/bin/sh
# Profiles korvan under each load generator phase. Three servers, each on a
# fresh spool, run the phases in order: the first under perf stat (the
# server's CPU time and context switches, at no cost to its speed), the
# second under perf record (software clock, call graphs from frame pointers:
# build with -g -fno-omit-frame-pointer), the third under strace -c -f.
# Writes into the output directory, per phase: the loadgen JSON lines, perf's
# flat profile (self time by symbol) and caller view, and the system call
# counts; and prints per phase the rate, the server's CPU time, context
# switches and system calls per request.
# Usage: bench/profile.sh [build-dir|null|null-spool] [out-dir] [loadgen options...]
# The default build-prof is made by
#   cmake -S . -B build-prof -DCMAKE_BUILD_TYPE=Release \
#       -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" -DBUILD_TESTING=OFF
# "null" (or "null-spool", the storage floor) profiles the null server of
# this tree's build-rel the same way. BENCH_CPUS pins server and client, and
# BENCH_GROUP_PREFIX and BENCH_NEWSFEEDS give the groups and the newsfeeds
# file, as in bench/run.sh.
# PHASES overrides the phases (default ihave1,ihave8,post4,article1,article8);
# the reader phases read what the writers stored, as a live site's readers do.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-prof}
[ $# -gt 0 ] && shift
outdir=${1:-$here/build-prof/profile}
[ $# -gt 0 ] && shift
abspath() { case "$1" in /*) echo "$1" ;; *) echo "$(pwd)/$1" ;; esac; }
bin=$(abspath "${KORVAN_BIN:-$build/korvan}")
loadgen=$(abspath "${LOADGEN:-$here/build-rel/loadgen}")
nullserver=$(abspath "${NULLSERVER:-$here/build-rel/nullserver}")
groups=5
phases=${PHASES:-ihave1,ihave8,post4,article1,article8}
period=100000   # one sample per 100 us of CPU time
mkdir -p "$outdir"
outdir=$(abspath "$outdir")

work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-profile-XXXXXX")
pid=
tool=
. "$here/bench/servers.sh"
stop_tool() {
    if [ -n "$tool" ]; then
        kill -INT "$tool" 2>/dev/null || true
        wait "$tool" 2>/dev/null || true
        tool=
    fi
}
trap 'stop_tool; stop_server; rm -rf "$work"' EXIT INT TERM

requests() {
    python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
print(sum(v["ok"] + v["failed"] for v in r.values()))' "$1"
}

run_phases() {
    for phase in $(echo "$phases" | tr , ' '); do
        case "$1" in
        stat)
            phase_under "$phase" perf stat -e task-clock,context-switches -x , -p "$pid" \
                -o "$outdir/$phase.stat"
            cp "$work/run.json" "$outdir/$phase.json"
            ;;
        perf)
            phase_under "$phase" perf record -q -e cpu-clock -c $period -g -p "$pid" \
                -o "$outdir/$phase.perf.data"
            cp "$work/run.json" "$outdir/$phase.perf.json"
            ;;
        strace)
            phase_under "$phase" strace -c -f -q -p "$pid" -o "$outdir/$phase.strace"
            cp "$work/run.json" "$outdir/$phase.strace.json"
            ;;
        esac
    done
}

# Runs one phase while the command in "$@" watches the server. The loadgen
# options given on the command line apply to every phase.
phase_under() {
    phase=$1
    shift
    "$@" 2> "$work/tool.err" &
    tool=$!
    sleep 1   # time to attach to every thread
    # shellcheck disable=SC2086
    $pin "$loadgen" -p "$port" -g "$groups" $prefix_opt -t "p$$" -r "$phase" $loadgen_args \
        > "$work/run.json"
    stop_tool
}
loadgen_args="$*"

# Each server gets a spool of its own; the last one's is set aside, not
# removed, until the end: ext4 without a journal passes over inodes freed in
# the last minutes when it makes new ones, which would slow the next server's
# filing and show up in its profile (see BENCH_KEEP in bench/run.sh).
servers=0
start() {
    servers=$((servers + 1))
    [ ! -e "$work/spool" ] || mv "$work/spool" "$work/spool.$servers"
    if [ "$build" = null ]; then
        start_null
    elif [ "$build" = null-spool ]; then
        start_null "$work/spool"
    else
        start_korvan
    fi
}
start
run_phases stat
stop_server
start
run_phases perf
stop_server
start
run_phases strace
stop_server

echo "load: $(uptime)"
printf '%-10s %9s %9s %11s %9s %9s %9s\n' phase requests per_s "cpu us/req" "kernel %" \
    "cs/req" "calls/req"
for phase in $(echo "$phases" | tr , ' '); do
    n=$(requests "$outdir/$phase.json")
    rate=$(python3 -c 'import json, sys
print(round(sum(v["per_s"] for v in json.load(open(sys.argv[1])).values())))' "$outdir/$phase.json")
    cpu_ms=$(awk -F, '$3 == "task-clock" { print $1 }' "$outdir/$phase.stat")
    switches=$(awk -F, '$3 == "context-switches" { print $1 }' "$outdir/$phase.stat")
    perf report -i "$outdir/$phase.perf.data" --no-children --stdio --sort symbol \
        --percent-limit 0.7 -g none 2> /dev/null > "$outdir/$phase.flat.txt"
    perf report -i "$outdir/$phase.perf.data" --no-children --stdio --sort symbol \
        --percent-limit 3 -g caller,0.5,callee,function,percent 2> /dev/null \
        > "$outdir/$phase.callers.txt"
    # The kernel's share of the samples.
    kernel=$(perf report -i "$outdir/$phase.perf.data" --no-children --stdio -n --sort dso \
        -g none 2> /dev/null | awk '$1 ~ /%$/ { n += $2; if ($3 ~ /kernel/) k += $2 }
        END { print n ? 100 * k / n : 0 }')
    sn=$(requests "$outdir/$phase.strace.json")
    calls=$(awk '$NF == "total" { print $4 }' "$outdir/$phase.strace")
    awk -v phase="$phase" -v n="$n" -v rate="$rate" -v cpu="${cpu_ms:-0}" -v k="$kernel" \
        -v cs="${switches:-0}" -v sn="$sn" -v calls="${calls:-0}" 'BEGIN {
        printf "%-10s %9d %9d %11.1f %9.0f %9.2f %9.1f\n", phase, n, rate, cpu * 1000 / n, k,
            cs / n, calls / sn }'
done
echo "profiles and system calls per phase in $outdir"
