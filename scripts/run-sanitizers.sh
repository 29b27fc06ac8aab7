#!/usr/bin/env bash
# Sanitizer builds: address + undefined behaviour over the unit and integration tests, the
# thread sanitizer over the stress tests. Any finding fails the run. The library is loaded
# by hosts of the same build tree, so they carry the same sanitizer and need no preload.
# The report viewer (Qt) is left out, so no third-party suppressions are needed. The
# address-sanitizer build is also the test command's build with ZINDLE_DEBUG_CHECKS on.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# g++: its sanitizer run-times are shared libraries that a shared library linked with
# "-z defs" can name; clang leaves the run-time to the executable.
compiler=${ZINDLE_SANITIZER_CXX:-g++}
ccompiler=${ZINDLE_SANITIZER_CC:-gcc}

# Warnings are held to -Werror by the plain build; with the sanitizers g++ 12 gives false
# "may be used uninitialized" warnings inside the standard library's <regex>.
build() {  # folder sanitizer [targets...]: all targets unless some are named
  local folder=$1 sanitizer=$2
  shift 2
  # -O1 with line tables only: sanitizer builds compile far faster so, and still report
  # every finding with its source line.
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DCMAKE_C_FLAGS="-O1 -g1" -DZINDLE_WERROR=OFF \
    -DZINDLE_SANITIZER="$sanitizer" -DZINDLE_BUILD_VIEWER=OFF -DZINDLE_DEBUG_CHECKS="${checks:-OFF}" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_C_COMPILER="$ccompiler" >/dev/null
  cmake --build "$folder" -j"$jobs" ${1:+--target "$@"}
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== address,undefined: unit and integration tests, with the pools' invariant checks"
checks=ON build build-asan address,undefined
ctest --test-dir build-asan -j"$jobs" -L 'unit|integration' --output-on-failure --timeout 600

echo "== thread: stress tests, the pools' thread tests and the hostile-environment cases"
# Only what these tests run: the thread sanitizer build is the slowest to compile. The
# hostile cases include forks while eight threads work in the library.
build build-tsan thread zindle_stress_tests zindle_pools_tests zindle_support_tests zindle_heap_tests \
  zindle_survival_tests
ctest --test-dir build-tsan -j"$jobs" -L stress --output-on-failure --timeout 900
ctest --test-dir build-tsan -j"$jobs" -R '^(AddressMap|PoolManagerThreads|PosixPrivateHeapThreadsTest|Cases/SurvivalTest)\.' \
  --output-on-failure --timeout 900

echo "== memcheck: the report at the library's end, after one during the run"
# valgrind sees the plain build's reads and writes of freed memory that neither a crash nor
# the address sanitizer's build (whose run-time would clash with it) shows.
cmake -S . -B build-memcheck -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_VIEWER=OFF >/dev/null
cmake --build build-memcheck -j"$jobs" --target zindle_survival_tests
ctest --test-dir build-memcheck -R '^SurvivalMemcheckTest\.' --output-on-failure --timeout 600 \
  --no-tests=error

echo "== sanitizers: no findings"
