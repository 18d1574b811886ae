#!/usr/bin/env bash
# Wall time of one whole lockstep match over loopback: felsserver against felsbot, 18,000 frames
# (with --continue, so a lost game does not cut the match short), then the same match with the
# in-process baseline player for the server's own share.
set -euo pipefail
usage="Usage: bench/match.sh [BUILD_DIR [SEED [ADDR]]]   (build, seed 1, a free loopback address)"
case "${1:-}" in
-h | --help)
    echo "$usage"
    echo "Wall time of an 18,000-frame lockstep match of felsbot against felsserver over the"
    echo "loopback, then of the same match with felsserver's in-process baseline player."
    exit 0
    ;;
-*)
    printf 'bench/match.sh: unknown option %s\n%s\n' "$1" "$usage" >&2
    exit 2
    ;;
esac
if (($# > 3)); then
    printf 'bench/match.sh: unexpected argument %s\n%s\n' "$4" "$usage" >&2
    exit 2
fi
build=${1:-build}
seed=${2:-1}
bind=()
[ -n "${3:-}" ] && bind=(--bind "$3")
frames=18000
case "$seed" in
'' | *[!0-9]*)
    printf 'bench/match.sh: bad seed %s\n%s\n' "$seed" "$usage" >&2
    exit 2
    ;;
esac
if [ ! -x "$build/server/felsserver" ] || [ ! -x "$build/link/felsbot" ]; then
    echo "bench/match.sh: no felsserver and felsbot in $build (make build first)" >&2
    exit 1
fi
server="$build/server/felsserver"
player="$build/link/felsbot"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One run: prints "<seconds> <frames played> <exit status>".
timed() {
    local json=$1
    shift
    local start end status=0
    start=$(date +%s.%N)
    "$server" --seed "$seed" --frames "$frames" --continue --json "$json" "$@" >/dev/null 2>"$out/err" || status=$?
    end=$(date +%s.%N)
    local played
    played=$(sed -n 's/.*"frames_played": \([0-9]*\).*/\1/p' "$json" 2>/dev/null || true)
    echo "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') ${played:-0} $status"
}

report() {
    local what=$1 secs=$2 played=$3 status=$4
    if [ "$played" -gt 0 ]; then
        awk -v w="$what" -v p="$played" -v s="$secs" -v e="$status" \
            'BEGIN { printf "%-28s %6d frames in %7.3f s  %9.0f frames/s  (exit %d)\n", w, p, s, p / s, e }'
    else
        printf '%-28s no frames played (exit %d): %s\n' "$what" "$status" "$(head -1 "$out/err")"
    fi
}

read -r secs played status < <(timed "$out/bot.json" "${bind[@]}" --run-player "$player")
report "felsbot, lockstep, loopback" "$secs" "$played" "$status"
read -r secs played status < <(timed "$out/base.json" --baseline)
report "baseline, in process" "$secs" "$played" "$status"
