#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds the product and the
# simulator, and runs the whole test suite with CTest: once in the release
# build (static binaries, simulator scenarios), once with the unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the simulated runs again
# with the sanitizer build of the programs, and the scenarios once more with
# the 32-bit (i686) build of the shipped programs. On the way it checks
# the install tree and that a second build of the same sources elsewhere
# gives the same bytes, for both architectures;
# before them, each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

step() { printf '\n== %s (at %ds)\n' "$1" "$SECONDS"; }

step "dependencies"
bash scripts/install-deps.sh g++-multilib

jobs=$(nproc)
step "release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
step "sanitizer build"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
step "i686 build"
cmake --preset i686 >/dev/null
cmake --build --preset i686 -j "$jobs"

# A kernel without 32-bit support (or booted with it off) cannot run the
# i686 programs: the simulated appliances then run them under QEMU's
# user-mode emulator (sim/in_appliance/i386/i386_exec.h).
rc=0
build-i686/tools/get_key_value >/dev/null 2>&1 || rc=$?
if [ "$rc" -eq 126 ]; then
  echo "this kernel does not run 32-bit programs: the appliances run the i686 programs under qemu-i386"
  bash scripts/install-deps.sh qemu-user-static
fi

status=0
fail() { echo "FAILED: $*" >&2; status=1; }

# ELF class byte of a program: 1 for 32-bit, 2 for 64-bit.
elf_class() { od -An -tx1 -j4 -N1 "$1" | tr -d ' '; }

# `cmake --install` with DESTDIR: the updater where a package builder takes
# it, get_key_value under bin, nothing else (no simulator, no tests), each
# the program the build made.
check_install() {
  local build=$1 class=$2 stage=$1/install-check
  rm -rf "$stage"
  DESTDIR="$here/$stage" cmake --install "$build" --prefix /usr >/dev/null
  local tree
  tree=$(cd "$stage" && find . ! -type d | sort | tr '\n' ' ')
  [ "$tree" = "./usr/bin/get_key_value ./usr/lib/vxm-updater/updater " ] ||
    { fail "install tree of $build: $tree"; return; }
  cmp "$stage/usr/lib/vxm-updater/updater" "$build/updater/updater" || fail "installed updater of $build"
  cmp "$stage/usr/bin/get_key_value" "$build/tools/get_key_value" || fail "installed get_key_value of $build"
  for p in "$stage/usr/lib/vxm-updater/updater" "$stage/usr/bin/get_key_value"; do
    [ "$(elf_class "$p")" = "$class" ] || fail "$p: ELF class $(elf_class "$p"), expected $class"
  done
  echo "$build: $tree"
}
step "install trees"
check_install build 02
check_install build-i686 01

# Reproducible: the same sources copied to another path and built in another
# build directory give the same bytes, for both architectures.
step "reproducibility"
repro=build-repro
rm -rf "$repro"
mkdir -p "$repro/src"
tar -c --exclude=./.git --exclude=./build --exclude='./build-*' . | tar -x -C "$repro/src"
cmake -S "$repro/src" -B "$repro/x86_64" -DCMAKE_BUILD_TYPE=Release -DUPDT_PRODUCT_ONLY=ON >/dev/null
cmake --build "$repro/x86_64" -j "$jobs" --target updater get_key_value >/dev/null
cmake -S "$repro/src" -B "$repro/i686" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/$repro/src/cmake/i686-linux-gnu.cmake" >/dev/null
cmake --build "$repro/i686" -j "$jobs" --target updater get_key_value >/dev/null
for arch in x86_64 i686; do
  first=build
  [ "$arch" = i686 ] && first=build-i686
  for p in updater/updater tools/get_key_value; do
    if cmp "$first/$p" "$repro/$arch/$p"; then
      echo "$arch $p: same bytes ($(stat -c %s "$first/$p") bytes, sha256 $(sha256sum < "$first/$p" | cut -c1-16)...)"
    else
      fail "$arch $p differs between two builds"
    fi
  done
done


# Every fuzz target for a few seconds from its seed corpus: a parser that
# crashes on its seeds or on what the fuzzer finds quickly fails the suite.
step "fuzz targets"
bash scripts/fuzz.sh 3 || status=1
# Simulated appliances are isolated from each other, and the boot media
# scenarios mostly wait through the pauses the updater must make: run them
# side by side.
step "tests: release"
ctest --preset release -j 4 || status=1
step "tests: sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset sanitize -j "$jobs" || status=1
# The whole runs once more with the sanitizer build's updater, get_key_value
# and probe in the appliances: every scenario, boot media step, fault row and
# interruption point under ASan and UBSan. Their reports go into one folder
# (sim/appliance/sanitizer_reports.h); a report fails the suite even where the test
# around it passed.
step "tests: real runs with the sanitizer build's updater, get_key_value and probe"
reports=$here/build-asan/sanitizer-reports
rm -rf "$reports"
APPLSIM_UPDATER="$here/build-asan/updater/updater" APPLSIM_GET_KEY_VALUE="$here/build-asan/tools/get_key_value" \
  APPLSIM_PROBE="$here/build-asan/sim/probe/updater-probe" APPLSIM_SANITIZER_REPORTS="$reports" \
  ctest --preset release -L 'scenario|boot|faults|interrupt' -j 4 || status=1
if [ -n "$(ls -A "$reports" 2>/dev/null)" ]; then
  for report in "$reports"/*; do
    printf '\n-- %s\n' "$report"
    cat "$report"
  done
  fail "sanitizer reports from the simulated runs: $(ls "$reports" | wc -l)"
else
  echo "sanitizer reports from the simulated runs: none"
fi
step "tests: scenarios with the i686 updater and get_key_value"
APPLSIM_UPDATER="$here/build-i686/updater/updater" APPLSIM_GET_KEY_VALUE="$here/build-i686/tools/get_key_value" \
  ctest --preset release -L scenario -j 4 || status=1
step "done"
exit $status
