#!/usr/bin/env bash
# Records one lockstep match of the player against the server, for the replay tests and
# benchmarks. The server listens on port 1979 of 127.0.0.OCTET; when another build holds that
# address, 127.1.0.OCTET, 127.2.0.OCTET, ... are tried in turn.
# Usage: record_match.sh SERVER PLAYER SEED OCTET FRAMES OUT
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
fi
server=$1 player=$2 seed=$3 octet=$4 frames=$5 out=$6
mkdir -p "$(dirname "$out")"
err=$(mktemp)
trap 'rm -f "$err" "$out.part"' EXIT
for net in $(seq 0 31); do
    if "$server" --bind "127.$net.0.$octet" --seed "$seed" --frames "$frames" --abort-ms 5000 \
        --run-player "$player" --record "$out.part" >/dev/null 2>"$err"; then
        mv "$out.part" "$out"
        exit 0
    fi
    grep -q "address in use" "$err" || break
done
echo "record_match.sh: no recording of seed $seed:" >&2
cat "$err" >&2
exit 1
