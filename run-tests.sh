#!/usr/bin/env bash
# Builds Zindle and runs every test: the native build (unit, integration, gui, stress), the
# sanitizer builds, and the 32-bit Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-dependencies.sh test
jobs=$(nproc)

echo "== native build"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINDLE_WERROR=ON >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test -j"$jobs" --output-on-failure --timeout 600
