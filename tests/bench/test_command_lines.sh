#!/usr/bin/env bash
# The command lines of the programs under bench/: help and version exit 0 at once (a started
# measurement would run into the time limit), and every bad command line exits 2 with a
# message on standard error and nothing on standard output.
# Usage: test_command_lines.sh FAULT_SHARES SOAK_MATCH CALIBRATION_COUNTS MATCH_SH LIVE_ABUSE_PY
set -uo pipefail
fault_shares=$1 soak_match=$2 calibration_counts=$3 match_sh=$4 live_abuse=$5
limit=10  # seconds; --help answers in milliseconds, a measurement takes far longer
failures=0

# expect STATUS WHERE PROGRAM ARGS...: WHERE is "out" (text on standard output only) or "err"
# (text on standard error only).
expect() {
    local status=$1 where=$2
    shift 2
    local out err got
    out=$(mktemp) err=$(mktemp)
    timeout "$limit" "$@" >"$out" 2>"$err"
    got=$?
    local problem=""
    if [ "$got" -ne "$status" ]; then
        problem="exit status $got, not $status"
    elif [ "$where" = out ] && { [ ! -s "$out" ] || [ -s "$err" ]; }; then
        problem="expected standard output alone"
    elif [ "$where" = err ] && { [ -s "$out" ] || [ ! -s "$err" ]; }; then
        problem="expected standard error alone"
    fi
    if [ -n "$problem" ]; then
        echo "FAIL: $* : $problem"
        sed 's/^/    /' "$err" | head -5
        failures=$((failures + 1))
    fi
    rm -f "$out" "$err"
}

for p in "$fault_shares" "$soak_match" "$calibration_counts"; do
    expect 0 out "$p" --help
    expect 0 out "$p" -h
    expect 0 out "$p" --version
    expect 2 err "$p" --frams 100
    expect 2 err "$p" --frames
    expect 2 err "$p" --frames 0
    expect 2 err "$p" --frames 100x
    expect 2 err "$p" --frames=-5
    expect 2 err "$p" stray
done
for p in "$fault_shares" "$calibration_counts"; do
    expect 2 err "$p" --seeds 0-200     # more seeds than these run at once
    expect 2 err "$p" --seeds 9-2
    expect 2 err "$p" --seeds 10        # once seeds 1..10: refused, never seed 10 alone
    expect 2 err "$p" --jobs 0
    expect 2 err "$p" --parallel 0      # the old name of --jobs, still checked
done
expect 2 err "$fault_shares" --player /nonexistent/felsbot
expect 2 err "$fault_shares" --only no-such-condition
expect 2 err "$soak_match" --every 0
expect 2 err "$soak_match" --frames 1000 --early 1000
expect 0 out "$match_sh" --help
expect 2 err "$match_sh" --frams
expect 2 err "$match_sh" build not-a-seed
expect 0 out python3 "$live_abuse" --help
expect 0 out python3 "$live_abuse" --version
expect 2 err python3 "$live_abuse" --frob
expect 2 err python3 "$live_abuse" --address 192.0.2.1    # only loopback addresses are flooded
expect 2 err python3 "$live_abuse" --address 127.0.0.300
expect 2 err python3 "$live_abuse" /nonexistent/build     # no traceback: a message, status 2

if ((failures)); then
    echo "$failures failed"
    exit 1
fi
echo "all bench command lines behave"
