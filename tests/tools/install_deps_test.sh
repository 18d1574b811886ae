#!/usr/bin/env bash
# tools/install-deps: every group's packages listed whatever the table's layout, bad group names
# refused, every package a CMake file asks for in the build group, and the wait for another
# apt's locks (with stand-ins for dpkg-query and apt-get, in a mount namespace of its own).
# Usage: install_deps_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -uo pipefail
src=$1 build=$2 work=$3
deps=$src/tools/install-deps
rm -rf "$work" && mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- every group, listed ------------------------------------------------------------------
all=$("$deps" --list) || fail "--list: status $?"
union=$(for g in build test fuzz format; do "$deps" --list "$g"; done)
[ "$all" = "$union" ] || fail "--list is not the groups' lists one after another"
[ "$all" = "$("$deps" --list all)" ] || fail "--list all differs from --list"
dups=$(sort <<<"$all" | uniq -d)
[ -z "$dups" ] || fail "packages in two places: $dups"
for g in build test fuzz format; do
  [ -n "$("$deps" --list "$g")" ] || fail "group $g lists nothing"
done
# The libraries a new machine lacks first: each one must be checked.
for p in libcpp-httplib-dev nlohmann-json3-dev libbenchmark-dev libgtest-dev libgmock-dev \
         pybind11-dev; do
  grep -qxF "$p" <<<"$("$deps" --list build)" || fail "build does not list $p"
done

# --- bad names: status 2, a message, nothing else -----------------------------------------
for args in "''" "bogus" "--list ''" "build ''" "--nope"; do
  eval "set -- $args"
  out=$("$deps" "$@" 2>"$work/err")
  status=$?
  [ "$status" = 2 ] || fail "install-deps $args: status $status, not 2"
  [ -z "$out" ] || fail "install-deps $args printed on standard output: $out"
  grep -q "unknown" "$work/err" || fail "install-deps $args: no reason given: $(cat "$work/err")"
done

# --- every package CMake asks for is in the build group -----------------------------------
# The Debian package that holds each name a find_package or pkg_check_modules call asks for.
declare -A debian=(
  [nlohmann_json]=nlohmann-json3-dev [benchmark]=libbenchmark-dev [GTest]=libgtest-dev
  [GMock]=libgmock-dev [Python3]=python3-dev [pybind11]=pybind11-dev [PkgConfig]=pkgconf
  [cpp-httplib]=libcpp-httplib-dev [ZLIB]=zlib1g-dev [Threads]=build-essential
)
build_group=$("$deps" --list build)
cmake_files=$(cd "$src" && git ls-files '*CMakeLists.txt' '*.cmake' 2>/dev/null ||
                find . -name CMakeLists.txt -o -name '*.cmake')
names=$(cd "$src" && for f in $cmake_files; do
  # find_package(NAME ...), and the modules of pkg_check_modules(PREFIX [options] MODULE...)
  sed -n 's/.*find_package( *\([A-Za-z0-9_.+-]*\).*/\1/p' "$f"
  sed -n 's/.*pkg_\(check\|search\)_modules\?( *[A-Za-z0-9_]* *\([^)]*\)).*/\2/p' "$f" |
    tr ' ' '\n' | grep -vxE 'REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH|' |
    sed 's/[<>=].*//'
done | sort -u)
[ -n "$names" ] || fail "no find_package call found under $src"
for n in $names; do
  p=${debian[$n]-}
  if [ -z "$p" ]; then
    fail "CMake asks for '$n': add its Debian package to this table and to tools/install-deps"
  elif ! grep -qxF "$p" <<<"$build_group"; then
    fail "CMake asks for '$n', whose package $p is not in install-deps' build group"
  fi
done
# The table is checked against what the build found: the package that owns each package
# configuration file or pkg-config file the build used.
if [ -f "$build/CMakeCache.txt" ] && command -v dpkg-query >/dev/null; then
  for n in $names; do
    p=${debian[$n]-}
    [ -n "$p" ] || continue
    dir=$(sed -n "s/^${n}_DIR:[A-Z]*=//p" "$build/CMakeCache.txt")
    found=
    if [ -n "$dir" ] && [ -d "$dir" ]; then
      found=$(ls "$dir"/*[Cc]onfig.cmake 2>/dev/null | head -n 1)
    elif command -v pkg-config >/dev/null; then
      found=$(pkg-config --variable=pcfiledir "$n" 2>/dev/null)/$n.pc
    fi
    [ -n "$found" ] && [ -f "$found" ] || continue
    owner=$(dpkg-query -S "$(realpath "$found")" 2>/dev/null | sed -n '1s/:.*//p')
    [ -z "$owner" ] || [ "$owner" = "$p" ] ||
      fail "'$n' was found in $found, which belongs to $owner, not $p as the table says"
  done
fi

# --- the wait for another apt's locks -----------------------------------------------------
# Stand-ins: dpkg-query says vde2 is missing until the stand-in apt-get installed it; each
# apt-get call is logged. The lists lock is a file of the test's own, bind-mounted over the
# real one in a private mount namespace, so no real apt is ever held up.
if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null ||
   ! command -v python3 >/dev/null; then
  echo "SKIP: the lock tests need root, unshare and python3"
  [ "$failures" = 0 ] || exit 1
  exit 77
fi
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<EOF
#!/bin/sh
for p in "\$@"; do
  case "\$p" in -*) continue ;; esac
  if [ "\$p" = vde2 ] && [ ! -e "$work/installed" ]; then continue; fi
  echo "ii \$p"
done
EOF
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
echo "\$*" >>"$work/apt.log"
case "\$*" in *install*) touch "$work/installed" ;; esac
EOF
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"
: >"$work/lists.lock"
# Holds an fcntl lock on the file for $1 seconds, as apt does; prints "held" once it has it.
# In place of the shell that runs it, so that killing the coprocess ends the hold.
hold() {
  exec python3 -c '
import fcntl, sys, time
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))' "$work/lists.lock" "$1"
}
# Runs install-deps test in the namespace with the stand-ins first on PATH.
run_deps() {
  rm -f "$work/installed" "$work/apt.log"
  unshare -m --propagation private env PATH="$work/bin:$PATH" "$@" bash -c '
    mount --bind "$1" /var/lib/apt/lists/lock && exec "$2" test' _ "$work/lists.lock" "$deps"
}

coproc HOLDER { hold 2; }
holder=$HOLDER_PID
read -r line <&"${HOLDER[0]}"
[ "$line" = held ] || fail "the lock holder did not start"
start=$(date +%s%N)
run_deps >"$work/out" 2>"$work/err"
status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
wait "$holder" 2>/dev/null
[ "$status" = 0 ] || fail "with the lists lock held for 2 s: status $status: $(cat "$work/err")"
[ "$(grep -c 'waiting up to [0-9]* s for /var/lib/apt/lists/lock, held by process' "$work/err")" = 1 ] ||
  fail "not one line saying what it waits for: $(cat "$work/err")"
((elapsed_ms >= 1000)) || fail "went on after $elapsed_ms ms while the lock was held"
grep -qE '^-q -y -o DPkg::Lock::Timeout=[0-9]+ update$' <(sed -n 1p "$work/apt.log") &&
  grep -qE '^-q -y -o DPkg::Lock::Timeout=[0-9]+ install vde2$' <(sed -n 2p "$work/apt.log") ||
  fail "apt-get was not asked for update and then vde2: $(cat "$work/apt.log" 2>/dev/null)"

# The wait is bounded: with the lock held past FELS_APT_LOCK_WAIT, it gives up with the reason.
coproc HOLDER { hold 20; }
holder=$HOLDER_PID
read -r line <&"${HOLDER[0]}"
start=$(date +%s%N)
run_deps FELS_APT_LOCK_WAIT=1 >"$work/out" 2>"$work/err"
status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
[ "$status" = 1 ] || fail "with the lock held past the bound: status $status, not 1"
grep -q 'lists/lock is still held by process .* after 1 s' "$work/err" ||
  fail "no reason when the wait is up: $(cat "$work/err")"
((elapsed_ms < 30000)) || fail "a 1 s bound took $elapsed_ms ms"
[ ! -s "$work/apt.log" ] || fail "apt-get ran while the lock was held: $(cat "$work/apt.log")"

# Nothing missing: no apt-get, no lock looked at, nothing printed.
touch "$work/installed"
out=$(PATH="$work/bin:$PATH" "$deps" test 2>&1) || fail "nothing missing: status $?"
[ -z "$out" ] || fail "nothing missing, yet it printed: $out"

[ "$failures" = 0 ] && echo "install-deps: all checks passed"
[ "$failures" = 0 ]
