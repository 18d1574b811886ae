#!/usr/bin/env bash
# Records one lockstep match of the player against the server, for the replay tests and
# benchmarks. The server listens on port 1979 of NET.OCTET (NET is the build tree's loopback
# block, 127.A.B); when another build holds that address, 127.A.(B+1).OCTET,
# 127.A.(B+2).OCTET, ... are tried in turn. The server waits for every answer however long a
# loaded machine keeps the player from it, so that no frame goes out before the answer to the one
# before and the replays hold every answer in its place.
# Usage: record_match.sh SERVER PLAYER SEED NET OCTET FRAMES OUT
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
fi
server=$1 player=$2 seed=$3 net=$4 octet=$5 frames=$6 out=$7
IFS=. read -r n1 n2 n3 <<<"$net"
mkdir -p "$(dirname "$out")"
err=$(mktemp)
trap 'rm -f "$err" "$out.part"' EXIT
for step in $(seq 0 31); do
    address="$n1.$n2.$(((n3 + step) % 256)).$octet"
    if "$server" --bind "$address" --seed "$seed" --frames "$frames" --late-ms 60000 --abort-ms 60000 \
        --run-player "$player" --record "$out.part" >/dev/null 2>"$err"; then
        mv "$out.part" "$out"
        exit 0
    fi
    grep -q "address in use" "$err" || break
done
echo "record_match.sh: no recording of seed $seed:" >&2
cat "$err" >&2
exit 1
