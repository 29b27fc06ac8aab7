#!/usr/bin/env bash
# helpers-bench.sh [BUILD_DIR] [benchmark options...]: runs zindle_helpers_bench once per
# allocation method (the library reads the method when it loads), logging off.
# The build folder needs -DZINDLE_BUILD_BENCH=ON.
set -euo pipefail
build=${1:-build}
shift || true
bench=$build/bin/zindle_helpers_bench
[[ -x $bench ]] || { echo "no $bench: configure with -DZINDLE_BUILD_BENCH=ON" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zindle-helpers-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
for method in 0 1 2; do
    printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarvik\\Vorpel\\Zindle\\Config]\r\n"AllocationMode"=dword:0000000%d\r\n"EnableLogging"=dword:00000000\r\n' \
        "$method" >"$work/settings.reg"
    echo "== AllocationMode $method"
    env -u DISPLAY -u WAYLAND_DISPLAY ZINDLE_REGISTRY="$work/settings.reg" "$bench" "$@"
done
