#!/usr/bin/env bash
# Runs every libFuzzer target of a FELS_FUZZ build for a bounded time, all at once, each from
# its seed corpus in fuzz/corpus/NAME (read only; what a run finds goes to BUILD/fuzz-runs/NAME/).
# Fails when any target reports a crash, a sanitizer error, a failed check or a hang.
# Usage: fuzz/run.sh [BUILD_DIR [SECONDS]]   (make fuzz builds build-fuzz and runs this)
set -uo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
fi
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
targets=(screen player link server recording)
# Longest input per target: one display list; two dozen frames of the player; a few hundred
# datagrams of the link; a server input of a few hundred records; a recording of a few dozen
# frames.
declare -A maxLen=([screen]=1024 [player]=$((24 * 1025)) [link]=2048 [server]=8192 [recording]=16384)

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
    dir="$build/fuzz-runs/$t"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -max_len="${maxLen[$t]}" \
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
        "$dir/corpus" "fuzz/corpus/$t" >"$dir/log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    log="$build/fuzz-runs/$t/log"
    if wait "${pids[$i]}"; then
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
        cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
        ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
        corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
        rate=$(sed -n 's/.* exec\/s: \([0-9]*\).*/\1/p' <<<"$last")
        printf 'fuzz_%-9s ok: %s runs in %s s (%s/s), coverage %s edges, %s features, corpus %s\n' \
            "$t" "$execs" "$seconds" "$rate" "$cov" "$ft" "$corp"
    else
        status=1
        echo "fuzz_$t FAILED; the input is in $build/fuzz-runs/$t/artifacts/:"
        grep -E -m 12 'ERROR|SUMMARY|check failed|runtime error|Assertion|timeout|Test unit' "$log"
    fi
done
exit $status
