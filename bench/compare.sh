#!/bin/sh
# Runs two targets in alternating rounds (A B, B A, A B, ...) through
# bench/run.sh, each on a fresh spool and with this tree's load generator, and
# prints per phase the median rate of each, the median p99 and the ratio A / B.
# A target is a build directory, "null" (the null server) or "null-spool"
# (the null server storing each article in a file and a history line).
# Usage: bench/compare.sh [-k rounds] A B [loadgen options...]   (3 rounds by default)
# BENCH_CPUS pins both as bench/run.sh says. BENCH_ENV_A and BENCH_ENV_B give
# each target's runs more settings (VAR=VALUE words), e.g. the same build
# with and without a program site:
#   BENCH_GROUP_PREFIX=local.bench.g BENCH_ENV_A=BENCH_NEWSFEEDS=bench/archive.feeds \
#       bench/compare.sh build-rel build-rel -r ihave8
# Example: bench/compare.sh build-rel /work/baseline/build-rel -n 10000
#          bench/compare.sh build-rel null -r ihave1,ihave8,post4,article1,article8
#          bench/compare.sh build-rel null-spool -r ihave1,ihave8,post4
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
if [ "${1:-}" = -k ]; then
    rounds=$2
    shift 2
fi
if [ $# -lt 2 ]; then
    sed -n 's/^# Usage: //p' "$0" >&2
    exit 1
fi
a=$1
b=$2
shift 2
export LOADGEN=${LOADGEN:-$here/build-rel/loadgen}
out=$(mktemp -d "${TMPDIR:-/tmp}/korvan-compare-XXXXXX")
trap 'rm -rf "$out"' EXIT INT TERM
# The rounds' spools are removed only at the end (see BENCH_KEEP in run.sh).
mkdir "$out/spools"
export BENCH_KEEP="$out/spools"
: > "$out/a.json"
: > "$out/b.json"

# One run of target with the settings of extra; its JSON line is added to file.
run_target() {
    target=$1
    file=$2
    extra=$3
    shift 3
    # shellcheck disable=SC2086
    env FLOOR=0 $extra "$here/bench/run.sh" "$target" "$@" > "$out/run.json"
    tail -n 1 "$out/run.json" >> "$file"
}

echo "load before: $(uptime)"
r=1
while [ $r -le "$rounds" ]; do
    if [ $((r % 2)) -eq 1 ]; then
        run_target "$a" "$out/a.json" "${BENCH_ENV_A:-}" "$@"
        run_target "$b" "$out/b.json" "${BENCH_ENV_B:-}" "$@"
    else
        run_target "$b" "$out/b.json" "${BENCH_ENV_B:-}" "$@"
        run_target "$a" "$out/a.json" "${BENCH_ENV_A:-}" "$@"
    fi
    r=$((r + 1))
done
echo "load after:  $(uptime)"
echo "A = $a, B = $b"
python3 "$here/bench/summary.py" A "$out/a.json" B "$out/b.json"
