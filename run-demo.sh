#!/usr/bin/env bash
# Builds Zindle and runs the demo host: a workload over many contexts and threads, with the
# memory log written beside the demo and the report shown at the end.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-dependencies.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec build/bin/zindle-demo "$@"
