#!/usr/bin/env bash
# Runs every fuzz harness (or the ones named) for the given seconds each, on a
# scratch copy of its seed corpus, so the corpus in the repository never grows.
# Usage: fuzz/run.sh [seconds] [name...]   (name: fuzz_<name>; default all)
# Environment: KORVAN_FUZZ_BUILD (build dir, default build-fuzz), FUZZ_JOBS
# (harnesses run at once, default 1), FUZZ_ARTIFACTS (where crash inputs go);
# LSAN_OPTIONS is set here (tests/lsan.supp).
# Exits 1 when any harness found a crash, a hang or a fault.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${KORVAN_FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-1}
artifacts=${FUZZ_ARTIFACTS:-$build/fuzz-artifacts}
scratch=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/korvan-fuzz-run-XXXXXX")")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"
artifacts=$(realpath "$artifacts")

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for src in fuzz/fuzz_*.cpp; do
        n=$(basename "$src" .cpp)
        names+=("${n#fuzz_}")
    done
fi

# Leak checking is on for every harness, with the one suppression of
# tests/lsan.supp (the client table, kept until the process ends): an input
# that leaves memory behind is reported with it. The harnesses that run the
# server (connection, control, reception) end with its stores open, as a
# killed server does, so the check at the process's end would meet what the
# stores keep in their tables (the overview store's open files) after the
# tables themselves were destroyed: for them the check after each input
# runs, where those tables still hold what they keep, and not the one at the
# end.
server_harnesses=" connection control reception "
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0

run_one() {
    local name=$1 bin="$build/fuzz/fuzz_$1"
    local work="$scratch/$name" at_exit=1
    [[ "$server_harnesses" == *" $name "* ]] && at_exit=0
    mkdir -p "$work/corpus"
    if [ ! -x "$bin" ]; then
        echo "fuzz_$name: not built ($bin)" >"$work/log"
        echo 1 >"$work/rc"
        return
    fi
    # Each harness runs in its own directory: the server harnesses change into
    # a private work directory of their own, the rest write nothing here.
    (cd "$work" && ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:leak_check_at_exit=$at_exit:strict_string_checks=1 \
        "$OLDPWD/$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
        -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$work/corpus" "$OLDPWD/fuzz/corpus/$name") >"$work/log" 2>&1
    echo $? >"$work/rc"
}

failed=()
for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run_one "$name" &
done
wait
for name in "${names[@]}"; do
    if [ "$(cat "$scratch/$name/rc" 2>/dev/null)" = 0 ]; then
        runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$scratch/$name/log" | awk '{print $2}')
        echo "fuzz_$name: ok, ${runs:-?} runs in ${seconds}s"
    else
        failed+=("$name")
        echo "fuzz_$name: FAILED"
        grep -E 'ERROR|SUMMARY|runtime error|deadly|Test unit written|fault|bad reply|not closed|not built' \
            "$scratch/$name/log" | head -20
        grep -E '^    #[0-9]+ ' "$scratch/$name/log" | head -15
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]} (inputs in $artifacts)"
    exit 1
fi
echo "fuzzing: every harness ran ${seconds}s without a fault"
