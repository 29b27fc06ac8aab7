#!/usr/bin/env bash
# Builds Zindle and runs every test: the native build (unit, integration, gui, stress), the
# sanitizer builds, the fuzzers for a bounded time, and the 32-bit Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-dependencies.sh test
jobs=$(nproc)
started=$SECONDS

stage() { printf '\n== %s (%ds)\n' "$1" $((SECONDS - started)); }

stage "native build and tests"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DZINDLE_WERROR=ON >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test -j"$jobs" --output-on-failure --timeout 900

for script in scripts/run-sanitizers.sh scripts/run-fuzzers.sh tests/win32/run-wine-tests.sh; do
  if [[ -x $script ]]; then
    stage "$script"
    "$script"
  fi
done

stage "all tests passed"
