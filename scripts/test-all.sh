#!/usr/bin/env bash
# Sets up, builds and runs every test: the default compiler's build runs all
# tests (unit, generators, end-to-end); a clang build with ASan and UBSan runs
# the unit tests again and each fuzzer for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

# Why each failed test failed goes last: CI may keep only the end of the log.
run_tests() {
  local build=$1 status=0
  shift
  (cd "$build" && ctest "$@") || status=$?
  if [ "$status" -ne 0 ]; then python3 scripts/ctest-failures.py "$build" || true; fi
  return "$status"
}

bash scripts/install-packages.sh scripts/packages.txt

cmake -S . -B build/default -G Ninja -DQLN_WERROR=ON
cmake --build build/default -j "$jobs"

# The instrumented build runs beside the default build's tests, whose
# end-to-end half leaves the processors idle much of the time while it waits
# for peers and timers; at the lowest priority it takes only what they leave.
# Its own session (so that one signal ends all of it) is its own scheduling
# group where the kernel groups by session (autogroup), and nice counts only
# inside a group: the group itself is made nice 19 too, else the build
# would take half of every processor from the tests.
# -O1 with line tables: asserts stay on, the sanitizers still report file and
# line, and the instrumented code runs much faster than at -O0.
setsid bash -c '
  if [ -w /proc/self/autogroup ]; then echo 19 >/proc/self/autogroup; fi
  export CC=clang CXX=clang++
  nice -n 19 cmake -S . -B build/sanitize -G Ninja \
    -DQLN_WERROR=ON -DQLN_SANITIZE=ON -DQLN_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" &&
  nice -n 19 cmake --build build/sanitize -j "$1" --target unit-programs
' sanitize-build "$jobs" >build/sanitize-build.log 2>&1 &
sanitize_build=$!
trap 'kill -- "-$sanitize_build" 2>/dev/null || true' EXIT

# One test more than there are cores: the end-to-end tests, started longest
# first, spend much of their time waiting for peers and timers.
run_tests build/default --output-on-failure -j "$((jobs + 1))" --timeout 600

if ! wait "$sanitize_build"; then
  tail -n 200 build/sanitize-build.log
  echo "the instrumented build failed (build/sanitize-build.log)"
  exit 1
fi
trap - EXIT
tail -n 2 build/sanitize-build.log
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tests build/sanitize --output-on-failure -j "$jobs" -L 'unit|fuzz' --timeout 600
echo "all tests passed ($root)"
