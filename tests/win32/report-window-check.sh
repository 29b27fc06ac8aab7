#!/usr/bin/env bash
# The Memory Report window under a virtual display, driven by the keyboard:
#  1. ZindleReport: the window shows (a screenshot is kept), Save opens the save dialog, a name
#     typed without extension is saved as .txt holding the report with CR LF line ends, saving
#     onto a file another writer holds gives the message and the window stays, Escape closes;
#  2. the report at unload (AutoGenerateReportOnExit), from FreeLibrary and at process exit,
#     under the loader lock: it shows, saves and closes, and the client runs to its end.
#   report-window-check.sh BIN_DIR SHOT_DIR      (WINEPREFIX names the prefix)
set -euo pipefail
bin=$1
shots=$2
key='HKCU\Software\Tarvik\Vorpel\Zindle\Config'
work=$(mktemp -d)
xvfb_pid=""
client_pid=""
cleanup() {
  [[ -n $client_pid ]] && kill "$client_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wine reg delete "$key" /f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  import -display "$DISPLAY" -window root "$shots/failure.png" 2>/dev/null || true
  [[ -f $work/client.out ]] && cat "$work/client.out" >&2
  exit 1
}
mkdir -p "$shots"

# A Wine session started without a display cannot show windows later; let it end first.
timeout 60 wineserver -w || true

display=90
while [[ -e /tmp/.X$display-lock || -e /tmp/.X11-unix/X$display ]]; do display=$((display + 1)); done
export DISPLAY=:$display
Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.2; done

cp "$bin/Zindle.dll" "$bin/zindle-win32-client.exe" "$work/"
# The save dialog opens in the folder it was last used in, so names are typed in full.
winwork=$(winepath -w "$work" 2>/dev/null)

# Polls until the command succeeds, for at most $1 seconds.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
window() { xdotool search --name "^$1\$"; }
no_window() { ! xdotool search --name "^$1\$"; }
file_ready() { [[ -s $1 ]] && sleep 0.5; }
client_done() { ! kill -0 "$client_pid" 2>/dev/null; }
press() { xdotool key "$@"; sleep 0.4; }
type_name() { xdotool type --delay 40 "$1"; sleep 0.4; }

start_client() {
  (cd "$work" && exec wine ./zindle-win32-client.exe "$@" >"$work/client.out" 2>&1) &
  client_pid=$!
  wait_for 60 window "Memory Report" || fail "no Memory Report window for: $*"
  sleep 1
}

# Save through the dialog: Tab from Close to Save, Space presses it, type the name, Enter.
save_as() {
  press Tab
  press space
  wait_for 30 window "Save Memory Report" || fail "no save dialog"
  sleep 1
  type_name "$1"
  press Return
}

check_saved() {
  local file=$1
  wait_for 20 file_ready "$file" || fail "nothing saved at $file"
  head -c 20 "$file" | grep -q '^Total Memory Quota: ' || fail "$file does not begin with the survey"
  grep -q 'Global Memory Method: Custom' "$file" || fail "$file lacks the report text"
  # Every line ends in CR LF: no LF without its CR.
  [[ $(tr -cd '\n' <"$file" | wc -c) -eq $(grep -c $'\r$' "$file") ]] || fail "$file has bare LF"
}

finish_client() {
  wait_for 30 client_done || fail "client still running after the window closed"
  wait "$client_pid" || fail "client exited with $?"
  client_pid=""
  cat "$work/client.out"
}

echo "== ZindleReport"
wine reg delete "$key" /f >/dev/null 2>&1 || true
wine reg add "$key" /v EnableLogging /t REG_DWORD /d 1 /f >/dev/null
start_client alloc 3000 42 report
import -window root "$shots/memory-report.png"
[[ $(convert "$shots/memory-report.png" -format %k info:) -gt 8 ]] || fail "blank screenshot"
save_as "$winwork\\first"
check_saved "$work/first.txt"

# The day's log is held by the library without write sharing: it cannot be replaced.
log_name=$(cd "$work/Log Files" && ls ZindleLog_*.txt)
wait_for 10 no_window "Save Memory Report" || fail "save dialog still open"
press space
wait_for 30 window "Save Memory Report" || fail "no save dialog for the second save"
sleep 1
type_name "$winwork\\Log Files\\$log_name"
press Return
# The overwrite question comes first; Enter answers its default, Yes.
sleep 1.5
press Return
wait_for 20 window "Error" || fail "no message for a file that cannot be created"
xdotool search --name "^Error\$" >/dev/null
import -window root "$shots/unable-to-create.png"
press Return
wait_for 10 no_window "Error" || fail "message box still open"
window "Memory Report" >/dev/null || fail "report window closed after a failed save"
press Escape
wait_for 20 no_window "Memory Report" || fail "Escape did not close the window"
finish_client
grep -q '^report closed' "$work/client.out" || fail "ZindleReport did not return"

echo "== report at FreeLibrary"
wine reg add "$key" /v EnableLogging /t REG_DWORD /d 0 /f >/dev/null
wine reg add "$key" /v AutoGenerateReportOnExit /t REG_DWORD /d 1 /f >/dev/null
start_client alloc 100 42 unload
save_as "$winwork\\atunload"
check_saved "$work/atunload.txt"
press Escape
finish_client
grep -q '^unloaded' "$work/client.out" || fail "FreeLibrary did not return"

echo "== report at process exit"
start_client alloc 100 42 keep
import -window root "$shots/report-at-exit.png"
press Escape
finish_client
echo "report window check passed"
