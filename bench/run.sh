#!/bin/sh
# Runs the load generator's phases against korvan on a temporary spool (free
# loopback ports) and prints its JSON line; then runs the same phases against
# the null server, which answers from memory and stores nothing, prints its
# JSON line and a table of both with the ratio korvan / null: the floor that
# this client and this kernel allow. Removes the spool.
# Usage: bench/run.sh [build-dir|null|null-spool] [-c] [loadgen options...]
# -c gives the load generator the control port, so that it asks for a
# checkpoint before its reader phases (and can run xover1file); without it
# the readers see the server as a live site does.
# "null" runs the null server alone, "null-spool" the null server as the
# storage floor (each article in a file of its own and a history line, in
# the temporary spool). FLOOR=0 leaves the floor run out.
# BENCH_HISTORY=N starts korvan with a history of N entries (no articles).
# BENCH_CPUS=5 (a taskset CPU list) runs server and client on those CPUs
# only: on one CPU no request waits for a wake-up on another, so the rates
# show the work per request.
# BENCH_GROUP_PREFIX and BENCH_NEWSFEEDS give the groups' names and korvan's
# newsfeeds file (bench/servers.sh), e.g. local.bench.g and a program site
# for local.*: BENCH_GROUP_PREFIX=local.bench.g BENCH_NEWSFEEDS=bench/archive.feeds
# KORVAN_BIN, LOADGEN and NULLSERVER override the programs of the build
# directory (the null server falls back on this tree's build-rel).
# BENCH_KEEP (a directory on the same file system) receives the spool instead
# of its removal, so that a run that follows does not pay for it: ext4
# without a journal passes over inodes freed in the last minutes when it
# makes new ones, which slows file creation severalfold.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-$here/build-rel}
[ $# -gt 0 ] && shift
checkpoint=
if [ "${1:-}" = -c ]; then
    checkpoint=1
    shift
fi
build=$target
case $target in null | null-spool) build=$here/build-rel ;; esac
abspath() { case "$1" in /*) echo "$1" ;; *) echo "$(pwd)/$1" ;; esac; }
bin=$(abspath "${KORVAN_BIN:-$build/korvan}")
loadgen=$(abspath "${LOADGEN:-$build/loadgen}")
nullserver=${NULLSERVER:-$build/nullserver}
[ -x "$nullserver" ] || nullserver=$here/build-rel/nullserver
nullserver=$(abspath "$nullserver")
groups=5

work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-bench-XXXXXX")
pid=
. "$here/bench/servers.sh"
trap 'stop_server; if [ -n "${BENCH_KEEP:-}" ]; then mv "$work" "$BENCH_KEEP/"; else rm -rf "$work"; fi' EXIT INT TERM

if [ "$target" = null ] || [ "$target" = null-spool ]; then
    if [ "$target" = null ]; then start_null; else start_null "$work/spool"; fi
    $pin "$loadgen" -h 127.0.0.1 -p "$port" -g "$groups" $prefix_opt -t "b$$" "$@"
    exit 0
fi

start_korvan
ctrl_opt=
[ -n "$checkpoint" ] && ctrl_opt="-c $ctrl"
# shellcheck disable=SC2086
$pin "$loadgen" -h 127.0.0.1 -p "$port" $ctrl_opt -g "$groups" $prefix_opt -t "b$$" "$@" | tee "$work/korvan.json"
# The server's resident memory now and at its peak.
grep -E '^Vm(RSS|HWM)' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd' ' | sed 's/^/korvan memory: /' >&2
stop_server
[ "${FLOOR:-1}" = 0 ] && exit 0

start_null
$pin "$loadgen" -h 127.0.0.1 -p "$port" -g "$groups" $prefix_opt -t "b$$" "$@" | tee "$work/null.json"
stop_server
python3 "$here/bench/summary.py" korvan "$work/korvan.json" null "$work/null.json"
