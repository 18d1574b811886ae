#!/usr/bin/env bash
# Plays a seed range on several hosts with GNU parallel and writes the merged JSON lines to
# standard output, in seed order: the same lines, byte for byte, as one felsarena run of the
# whole range. Each host runs one felsarena per core, each on CHUNK seeds with one job.
# Usage: arena/spread.sh FELSARENA FIRST-LAST CHUNK HOSTS [felsarena options...]
#   HOSTS: a file for --sshloginfile (one "[cores/]host" a line, ':' for this machine), or ':'
#   alone for this machine only. FELSARENA must be the same build at the same path on every
#   host (a shared folder, or copied there beforehand).
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
fi
if [ $# -lt 4 ]; then
    echo "usage: $0 FELSARENA FIRST-LAST CHUNK HOSTS [felsarena options...]" >&2
    exit 2
fi
arena=$1 range=$2 chunk=$3 hosts=$4
shift 4
if ! [[ $range =~ ^[0-9]+-[0-9]+$ && $chunk =~ ^[1-9][0-9]*$ ]]; then
    echo "$0: expected FIRST-LAST and a chunk size from 1, not '$range' and '$chunk'" >&2
    exit 2
fi
first=${range%-*} last=${range#*-}
if [ "$hosts" = ":" ]; then
    login=(--sshlogin :)
else
    login=(--sshloginfile "$hosts")
fi
# --keep-order: the chunks' lines come out in the order of the chunks, whatever host was first.
# --halt: a failed chunk stops the run with its status, rather than leaving a hole.
seq "$first" "$chunk" "$last" |
    awk -v c="$chunk" -v l="$last" '{ e = $1 + c - 1; if (e > l) e = l; print $1 "-" e }' |
    parallel --will-cite --keep-order --halt now,fail=1 "${login[@]}" \
        "$arena" --seeds {} --jobs 1 --quiet "$@"
