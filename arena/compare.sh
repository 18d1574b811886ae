#!/usr/bin/env bash
# B, the build in BUILD, against A, revision REV: REV is checked out in a work tree and built in
# a build folder of its own (build-compare/COMMIT/, kept for the next comparison), both builds'
# felsarena play the same seeds, and the comparison is printed; its page and both sides' lines
# are left in BUILD/compare/. With SEQUENTIAL non-empty, seeds are played in batches until the
# interval of the mean difference excludes zero or SEEDS is used up.
# Usage: arena/compare.sh REV BUILD [SEEDS] [SEQUENTIAL]
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 REV BUILD [SEEDS] [SEQUENTIAL]" >&2
    exit 2
fi
rev=$1 build=$2 seeds=${3:-1-1000} sequential=${4:-}
cd "$(git rev-parse --show-toplevel)"
if ! commit=$(git rev-parse --verify --quiet "$rev^{commit}"); then
    echo "compare: no revision '$rev' in this repository" >&2
    exit 2
fi
# The first revision with a felsarena; every one since can be compared (older lines lack only
# fields that have a default).
oldest=97d2dcc
if ! git cat-file -e "$commit:arena/CMakeLists.txt" 2>/dev/null; then
    echo "compare: $rev ($commit) has no felsarena to play it with; revisions from $oldest on have" >&2
    exit 1
fi
base=build-compare/$commit
if [ ! -d "$base/src" ]; then
    git worktree add --detach "$base/src" "$commit" >/dev/null
fi
jobs=8  # leaves cores to whatever else runs on the machine
cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFELS_BENCH=OFF >/dev/null
cmake --build "$base/build" -j "$jobs" --target felsarena
cmake --build "$build" -j "$jobs" --target felsarena
a=$base/build/arena/felsarena
b=$build/arena/felsarena
out=$build/compare
mkdir -p "$out"
# Before the matches: one frame of one seed by A, read back by B, shows that the two builds
# work together (A takes the options used here, B reads A's lines), or why not.
if ! "$a" --seeds 1 --frames 1 --out "$out/probe.jsonl" >/dev/null 2>"$out/probe.err"; then
    echo "compare: the felsarena of $rev ($commit) cannot play here: $(head -n 3 "$out/probe.err")" >&2
    exit 1
fi
if ! "$b" --summary "$out/probe.jsonl" >/dev/null 2>"$out/probe.err"; then
    echo "compare: this build cannot read the lines of $rev ($commit): $(head -n 3 "$out/probe.err")" >&2
    exit 1
fi
rm -f "$out/probe.jsonl" "$out/probe.err"
echo "A: $rev ($commit)   B: $build   seeds $seeds"
if [ -n "$sequential" ]; then
    "$b" --sequential "$a" --seeds "$seeds" --html "$out/compare.html"
else
    # Its summary is not needed; builds before --quiet print it on standard output.
    "$a" --seeds "$seeds" --out "$out/A.jsonl" >/dev/null
    "$b" --seeds "$seeds" --quiet --out "$out/B.jsonl"
    "$b" --compare "$out/A.jsonl" "$out/B.jsonl" --html "$out/compare.html"
fi
echo "page: $out/compare.html"
