#!/usr/bin/env bash
# zindle-report itself, a Qt program, run under zindle-run on a virtual X server: the window
# shows the text it is given, closes on Escape, and its own report at exit balances.
#
# usage: viewer-under-x.sh METHOD, with ZINDLE_RUN and CASE_BIN_DIR set.
set -uo pipefail
method=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
xvfb_pid=
viewer_pid=
cleanup() {
  [[ -n $viewer_pid ]] && kill "$viewer_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL (viewer, $method): $*" >&2; exit 1; }
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3> "$work/display" 2> /dev/null &
xvfb_pid=$!
for _ in $(seq 50); do [[ -s $work/display ]] && break; sleep 0.2; done
[[ -s $work/display ]] || fail "no virtual display"
export DISPLAY=:$(head -1 "$work/display")
for _ in $(seq 100); do xdotool getmouselocation > /dev/null 2>&1 && break; sleep 0.2; done

printf 'Total Memory Quota: 1 MB\r\n\r\nGlobal Memory Method: Custom\r\n' > "$work/shown.txt"
"$ZINDLE_RUN" --method "$method" --report "$work/root.txt" -- "$CASE_BIN_DIR/zindle-report" \
  < "$work/shown.txt" > "$work/viewer.out" 2> "$work/viewer.err" &
viewer_pid=$!
window=$(timeout 60 xdotool search --sync --name "Memory Report" | head -1)
[[ -n $window ]] || fail "no window"
xdotool windowactivate --sync "$window" key Escape > /dev/null 2>&1 ||
  xdotool key --window "$window" Escape > /dev/null 2>&1
for _ in $(seq 100); do kill -0 "$viewer_pid" 2> /dev/null || break; sleep 0.2; done
kill -0 "$viewer_pid" 2> /dev/null && fail "the window did not close"
wait "$viewer_pid" || fail "the viewer ended with status $?"
viewer_pid=
grep -q "blocks not aligned to 16 bytes" "$work/root.txt" || fail "no report of the viewer's process"
awk '/^Context Id/ { t = 1; next } t && /</ { n = 0; l = $0
       while (match(l, /<[^>]*>/)) { g[++n] = substr(l, RSTART + 1, RLENGTH - 2); l = substr(l, RSTART + RLENGTH) }
       if (n >= 3) { split(g[3], c, ","); if (c[2] + 0 > c[1] + 0) bad = 1; rows++ } }
     / 0 blocks not aligned/ { ok = 1 }
     END { exit !(ok && rows > 1 && !bad) }' "$work/root.txt" || fail "the report does not balance"
grep -q "libQt6" "$work/root.txt" || fail "no context for Qt's modules"
echo "PASS: viewer under $method"
