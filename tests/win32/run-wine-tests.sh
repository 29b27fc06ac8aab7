#!/usr/bin/env bash
# The 32-bit Windows build under Wine: configures build-win32 with the mingw-w64 toolchain,
# builds the library, the client, the demo host and the test programs, and runs the unit
# suites that build for this target, the win32 tests and one demo run. Installs nothing; needs
# the cross compiler, wine (32-bit), xvfb, xdotool and imagemagick. Ends with the line
# "N passed, M failed" over every test it ran, and exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZINDLE_WIN32_BUILD:-$root/build-win32}
jobs=$(nproc)
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY WAYLAND_DISPLAY  # only the window check opens a display, its own
deadline() { timeout --kill-after=10 "$@"; }
settings_key='HKCU\Software\Tarvik\Vorpel\Zindle\Config'

passed=0
failed=0
finish() {
  echo "$passed passed, $failed failed"
  wineserver -k 2>/dev/null || true
  [[ $failed -eq 0 ]]
}

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DZINDLE_WERROR=ON -DZINDLE_BUILD_VIEWER=OFF -DZINDLE_BUILD_TOOLS=ON >/dev/null

# Unit suites whose sources build for this target (Posix*Test.cpp files are left out).
unit_suites=(zindle_support_tests zindle_platform_tests zindle_settings_tests zindle_log_tests
  zindle_pools_tests zindle_methods_tests zindle_frontend_tests zindle_report_tests)
if ! deadline 400 cmake --build "$build" -j"$jobs" --target zindle zindle-win32-client \
  zindle-demo zindle_win32_tests "${unit_suites[@]}"; then
  echo "FAIL: the build"
  failed=1
  finish
  exit 1
fi

# One prefix per build folder, made once (slow); Courier New maps to its metric twin.
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  deadline 300 wineboot -i
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Courier New' /d 'Liberation Mono' /f \
    >/dev/null
  wineserver -w
fi

# Counts from a GoogleTest program's summary (brief output lists no failure count: the failed
# are those that ran and neither passed nor skipped); a run that ends without a failure in its
# summary but with a bad status (a crash, the deadline) counts as one failure more.
summary_count() {
  sed -nE "s/^\[ *$1 *\] ([0-9]+) tests?.*/\1/p" <<<"$2" | tail -1
}
run_suite() {
  local suite=$1 out rc=0 ran ok skipped bad
  echo "== $suite under Wine"
  out=$(deadline 120 wine "$build/bin/$suite.exe" --gtest_brief=1 2>&1 | tr -d '\r') || rc=$?
  printf '%s\n' "$out"
  ran=$(summary_count '=+' "$out")
  ok=$(summary_count PASSED "$out")
  skipped=$(summary_count SKIPPED "$out")
  ran=${ran:-0} ok=${ok:-0} skipped=${skipped:-0}
  bad=$((ran - ok - skipped))
  if [[ $rc -ne 0 && $bad -eq 0 ]]; then
    echo "FAIL: $suite exited with status $rc"
    bad=1
  fi
  passed=$((passed + ok)) failed=$((failed + bad))
}
for suite in "${unit_suites[@]}"; do
  run_suite "$suite"
done

echo "== win32 tests"
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT
rc=0
deadline 420 ctest --test-dir "$build" -L win32 --output-on-failure --timeout 240 \
  | tee "$ctest_log" || rc=$?
summary=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$ctest_log")
if [[ -n $summary ]]; then
  read -r bad total <<<"$summary"
  passed=$((passed + total - bad)) failed=$((failed + bad))
fi
if [[ $rc -ne 0 && ( -z $summary || $bad -eq 0 ) ]]; then
  echo "FAIL: ctest exited with status $rc"
  failed=$((failed + 1))
fi

# The demo host with no settings key: the library's defaults (custom pools, no log), the
# hint to set them, and the overrun it makes on purpose found on release.
echo "== zindle-demo under Wine"
wine reg delete "$settings_key" /f >/dev/null 2>&1 || true
rc=0
out=$(deadline 120 wine "$build/bin/zindle-demo.exe" --no-report --threads 2 --operations 400 \
  2>&1 | tr -d '\r') || rc=$?
printf '%s\n' "$out"
if [[ $rc -eq 0 ]] && grep -q '^An overrun of one byte was detected on release\.$' <<<"$out" &&
  grep -q 'reg add "HKCU\\Software\\Tarvik\\Vorpel\\Zindle\\Config" /v EnableLogging' <<<"$out"
then
  passed=$((passed + 1))
else
  echo "FAIL: zindle-demo (status $rc)"
  failed=$((failed + 1))
fi

finish
