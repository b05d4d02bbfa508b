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
# One test more than there are cores: the end-to-end tests, started longest
# first, spend much of their time waiting for peers and timers.
run_tests build/default --output-on-failure -j "$((jobs + 1))" --timeout 600

# -O1 with line tables: asserts stay on, the sanitizers still report file and
# line, and the instrumented code runs much faster than at -O0.
CC=clang CXX=clang++ cmake -S . -B build/sanitize -G Ninja \
  -DQLN_WERROR=ON -DQLN_SANITIZE=ON -DQLN_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
cmake --build build/sanitize -j "$jobs" --target unit-programs
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tests build/sanitize --output-on-failure -j "$jobs" -L 'unit|fuzz' --timeout 600
echo "all tests passed ($root)"
