#!/usr/bin/env bash
# The 32-bit Windows build under Wine: configures build-win32 with the mingw-w64 toolchain,
# builds the library, the client and the test programs, and runs the win32 tests and the unit
# suites that build for this target. Installs nothing; needs the cross compiler, wine (32-bit),
# xvfb, xdotool and imagemagick. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZINDLE_WIN32_BUILD:-$root/build-win32}
jobs=$(nproc)
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY WAYLAND_DISPLAY  # only the window check opens a display, its own
deadline() { timeout --kill-after=10 "$@"; }

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DZINDLE_WERROR=ON -DZINDLE_BUILD_VIEWER=OFF -DZINDLE_BUILD_TOOLS=OFF >/dev/null

# Unit suites whose sources build for this target; the others assume POSIX facilities.
unit_suites=(zindle_frontend_tests zindle_pools_tests)
deadline 300 cmake --build "$build" -j"$jobs" --target zindle zindle-win32-client \
  zindle_win32_tests "${unit_suites[@]}"

# One prefix per build folder, made once (slow); Courier New maps to its metric twin.
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  deadline 300 wineboot -i
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Courier New' /d 'Liberation Mono' /f \
    >/dev/null
  wineserver -w
fi

status=0
for suite in "${unit_suites[@]}"; do
  echo "== $suite under Wine"
  deadline 300 wine "$build/bin/$suite.exe" --gtest_brief=1 || status=1
done
echo "== win32 tests"
deadline 420 ctest --test-dir "$build" -L win32 --output-on-failure --timeout 240 || status=1
wineserver -k 2>/dev/null || true
exit $status
