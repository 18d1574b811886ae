#!/usr/bin/env bash
# The recipe for several hosts (arena/spread.sh, GNU parallel) on this machine alone: its merged
# lines are those of one run, and so is their summary. Exit 77 (skipped) without GNU parallel.
# Usage: spread_test.sh FELSARENA SPREAD_SH WORKDIR
set -euo pipefail
arena=$1 spread=$2 work=$3
command -v parallel >/dev/null || { echo "GNU parallel not found: skipped"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
options=(--frames 2400)
"$spread" "$arena" 1-45 8 : "${options[@]}" >"$work/merged.jsonl"
"$arena" --seeds 1-45 --jobs 4 --quiet --output "$work/single.jsonl" "${options[@]}"
"$arena" --summary "$work/merged.jsonl" >"$work/merged.txt"
"$arena" --summary "$work/single.jsonl" >"$work/single.txt"
status=0
cmp "$work/merged.jsonl" "$work/single.jsonl" || { echo "the merged lines differ"; status=1; }
diff "$work/merged.txt" "$work/single.txt" || { echo "the merged summary differs"; status=1; }
grep -q "^matches        45 (seeds 1-45)" "$work/merged.txt" ||
    { echo "not 45 matches:"; cat "$work/merged.txt"; status=1; }
# A failing chunk fails the whole spread.
if "$spread" "$arena" 1-4 2 : --drop 2 >/dev/null 2>&1; then
    echo "a failing chunk went unnoticed"
    status=1
fi
[ $status -eq 0 ] && echo "merged summary equals the single run's"
exit $status
