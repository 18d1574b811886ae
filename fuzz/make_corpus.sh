#!/usr/bin/env bash
# Regenerates the seed corpora in fuzz/corpus/ from recorded matches of felsbot: a fault-free
# match, one with dropped frames (lost-frame counts above 0) and one with --continue past a
# game over, two longer stretches of frames for the player, and short recordings.
# Usage: fuzz/make_corpus.sh [BUILD_DIR]   (after `make build`)
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
fi
cd "$(dirname "$0")/.."
build=${1:-build}
server="$build/server/felsserver"
player="$build/link/felsbot"
tool="$build/fuzz/fuzz_make_corpus"
# Before anything is removed: a wrong folder must not cost the corpus.
for program in "$server" "$player" "$tool"; do
    if [ ! -x "$program" ]; then
        echo "make_corpus.sh: no program $program: build first (make build), or name the build folder" >&2
        exit 2
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Hand-made inputs (regress-*) stay; the recorded ones are written anew.
rm -f fuzz/corpus/*/plain-* fuzz/corpus/*/drop-* fuzz/corpus/*/continue-* fuzz/corpus/*/long-*
# name, seed, frames, options; --bind addresses of their own so the runs cannot collide.
record() {
    local name=$1 seed=$2 frames=$3 addr=$4
    shift 4
    "$server" --bind "$addr" --seed "$seed" --frames "$frames" --record "$work/$name.rec" \
        --run-player "$player" "$@" >/dev/null 2>&1
    "$tool" "$work/$name.rec" fuzz/corpus "$name" 6 6
}
record plain 3 6000 127.0.3.251
record drop 5 6000 127.0.3.252 --drop 0.1
record continue 7 12000 127.0.3.253 --continue --swap 0.02
# Two longer stretches for the player: own shots live long enough to be classified, dated and
# matched against the shot table.
"$tool" "$work/plain.rec" fuzz/corpus long 2 24
# Short recordings for the recording reader: a whole one, one with faults and the player's name,
# and that one cut off inside a frame.
rm -f fuzz/corpus/recording/match-*
mkdir -p fuzz/corpus/recording
"$server" --bind 127.0.3.254 --seed 4 --frames 24 --baseline \
    --record fuzz/corpus/recording/match-00 >/dev/null 2>&1
"$server" --bind 127.0.3.254 --seed 5 --frames 24 --drop 0.2 --dup 0.1 --swap 0.1 \
    --record fuzz/corpus/recording/match-01 --run-player "$player" >/dev/null 2>&1
head -c 1500 fuzz/corpus/recording/match-01 >fuzz/corpus/recording/match-02
du -sh fuzz/corpus
