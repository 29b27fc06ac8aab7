#!/usr/bin/env bash
# The report window end to end, as a user meets it: a host loads the built library and asks
# for the report (or unloads the library with the report at unload switched on); the window
# shows on a virtual X server, is saved through the real file dialog from the keyboard and
# closed with Escape, and the host gets control back.
#
#   report_window_e2e.sh report|unload|no-display|broken-display BIN_DIR CLIENT ARTEFACT_DIR
#
# Every wait is bounded; whatever was started is stopped on the way out.
set -euo pipefail

mode=$1
bin_dir=$2
client=$3
artefacts=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/zindle-e2e.XXXXXX")
xvfb_pid=
client_pid=

cleanup() {
    if [[ -n $client_pid ]]; then kill "$client_pid" 2>/dev/null || true; fi
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# Qt keeps file-dialog state and runtime files in these; keep them out of the user's home.
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/client.out "$work"/client.err; do
        if [[ -f $log ]]; then
            echo "--- $log" >&2
            head -c 4000 "$log" >&2 || true
        fi
    done
    exit 1
}

# wait_for SECONDS COMMAND...: retries COMMAND every 0.2 s until it succeeds.
wait_for() {
    local tries=$(($1 * 5))
    shift
    while ((tries-- > 0)); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.2
    done
    return 1
}

# Settings as the library reads them, in the registry export format.
write_settings() {
    local auto_report=$1
    printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarvik\\Vorpel\\Zindle\\Config]\r\n' \
        >"$work/registry.reg"
    printf '"EnableLogging"=dword:00000000\r\n' >>"$work/registry.reg"
    printf '"AutoGenerateReportOnExit"=dword:%08x\r\n' "$auto_report" >>"$work/registry.reg"
    export ZINDLE_REGISTRY=$work/registry.reg
}

# The report as text: the survey first, then the method, the table and its total row; every
# line ended by CR LF.
check_report_text() {
    local file=$1
    [[ -s $file ]] || fail "$file is empty"
    head -c 20 "$file" | grep -q '^Total Memory Quota: ' || fail "$file does not open with the survey"
    local lines crlf
    lines=$(tr -cd '\n' <"$file" | wc -c)
    crlf=$(LC_ALL=C grep -c $'\r$' "$file" || true)
    ((lines == crlf)) || fail "$file: $lines lines but $crlf end in CR LF"
    [[ $(tail -c 2 "$file" | od -An -c | tr -d ' ') == '\r\n' ]] || fail "$file does not end in CR LF"
    local section
    for section in '^Global Memory Method: ' '^Context Id ' '^Total Memory  '; do
        LC_ALL=C grep -q "$section" "$file" || fail "$file lacks a line matching $section"
    done
}

mkdir -p "$artefacts"

if [[ $mode == no-display || $mode == broken-display ]]; then
    # Without a display the text goes straight to standard error; with a display that cannot
    # be opened the viewer fails, and the text must still arrive there, after its complaint.
    write_settings 0
    if [[ $mode == no-display ]]; then
        environment=(env -u DISPLAY -u WAYLAND_DISPLAY)
    else
        environment=(env -u WAYLAND_DISPLAY DISPLAY=:65123)
    fi
    "${environment[@]}" timeout 60 "$client" "$bin_dir/libzindle.so" report \
        >"$work/client.out" 2>"$work/client.err" || fail "client did not finish"
    grep -qx 'report returned' "$work/client.out" || fail "ZindleReport did not return"
    grep -qx 'unloaded' "$work/client.out" || fail "the client did not unload the library"
    LC_ALL=C sed -n '/^Total Memory Quota: /,$p' "$work/client.err" >"$work/report.txt"
    check_report_text "$work/report.txt"
    if [[ $mode == broken-display ]]; then
        # The viewer's own one line, not Qt's advice to reinstall.
        grep -q 'Reinstalling' "$work/client.err" && fail "Qt's platform complaint reached the user"
        grep -qx 'zindle-report: no display can be opened' "$work/client.err" ||
            fail "the viewer did not say that the display cannot be opened"
    fi
    echo "PASS: $mode, report on standard error, $(wc -c <"$work/report.txt") bytes"
    exit 0
fi

# The library looks for the viewer beside itself, then in ../libexec/zindle/. A copy of the
# library with a viewer that keeps a copy of the text it was given shows which bytes the
# window received; the report run uses the first place, the unload run the second.
if [[ $mode == report ]]; then
    library_dir=$work/bin
    viewer_dir=$work/bin
    write_settings 0
else
    library_dir=$work/lib
    viewer_dir=$work/libexec/zindle
    write_settings 1
fi
mkdir -p "$library_dir" "$viewer_dir" "$work/out"
cp "$bin_dir/libzindle.so" "$library_dir/"
cat >"$viewer_dir/zindle-report" <<EOF
#!/bin/sh
cat >"$work/shown.txt"
exec "$bin_dir/zindle-report" "\$@" <"$work/shown.txt"
EOF
chmod +x "$viewer_dir/zindle-report"

# A display of its own, on the first free number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 20 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start"
display_number=$(tr -cd '0-9' <"$work/display")
export DISPLAY=:$display_number
unset WAYLAND_DISPLAY
# The number is out before every client is let in on a loaded machine: wait for an answer.
wait_for 20 xdotool getmouselocation || fail "the virtual display :$display_number does not answer"

# From the folder the report is to be saved in: Save suggests a file there.
(cd "$work/out" && exec timeout 180 "$client" "$library_dir/libzindle.so" "$mode") \
    >"$work/client.out" 2>"$work/client.err" &
client_pid=$!

find_window() { xdotool search --name "^$1\$" | head -n 1 | grep .; }
# Gives the window the keyboard (there is no window manager to do it) and presses keys.
keys_to() {
    local window=$1
    shift
    xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
    sleep 0.3
    xdotool "$@"
}

# The title names the program and its process: the child of timeout.
wait_for 20 pgrep -P "$client_pid" || fail "the client did not start"
client_process=$(pgrep -P "$client_pid" | head -n 1) || fail "the client ended before its window showed"
title="Memory Report - $(basename "$client") (process $client_process)"
title_pattern=$(sed 's/[][().*+?^$|\\]/\\&/g' <<<"$title")
wait_for 60 find_window "$title_pattern" || fail "no window titled '$title'; there are: $(xdotool search --name . getwindowname %@ 2>/dev/null | tr '\n' ';')"
report_window=$(find_window "$title_pattern")
grep -q '^loaded' "$work/client.out" || fail "window showed before the client was loaded"
if [[ $mode == unload ]]; then
    ! grep -q '^unloaded' "$work/client.out" || fail "unloading did not wait for the window"
fi
sleep 1
import -window root "$artefacts/report-window-$mode.png" || fail "screenshot failed"
[[ -s $work/shown.txt ]] || fail "the viewer was given no text"
check_report_text "$work/shown.txt"

# Save: Tab from Close to Save, press it; the dialog offers a name of the program and the day
# in the folder the program ran in, and Enter takes it.
suggested="$(basename "$client")-memory-report-$(date +%F).txt"
keys_to "$report_window" key Tab space
wait_for 30 find_window "Save Memory Report" || fail "the save dialog did not appear"
save_dialog=$(find_window "Save Memory Report")
sleep 0.5
import -window root "$artefacts/report-window-$mode-save.png" || fail "screenshot failed"
keys_to "$save_dialog" key Return
wait_for 30 test -s "$work/out/$suggested" || fail "the suggested $suggested was not saved: $(ls "$work/out")"
wait_for 30 bash -c "! xdotool search --name '^Save Memory Report\$' >/dev/null" ||
    fail "the save dialog stayed open"
cmp "$work/shown.txt" "$work/out/$suggested" || fail "the saved file differs from the shown text"

# Again, over the suggestion: a name typed without extension gets ".txt".
keys_to "$report_window" key space
wait_for 30 find_window "Save Memory Report" || fail "the save dialog did not appear again"
save_dialog=$(find_window "Save Memory Report")
sleep 0.5
keys_to "$save_dialog" key ctrl+a
xdotool type --delay 20 "$work/out/saved-report"
xdotool key Return
wait_for 30 test -s "$work/out/saved-report.txt" || fail "the report was not saved as saved-report.txt"
wait_for 30 bash -c "! xdotool search --name '^Save Memory Report\$' >/dev/null" ||
    fail "the save dialog stayed open"
cmp "$work/shown.txt" "$work/out/saved-report.txt" || fail "the saved file differs from the shown text"
[[ $(LC_ALL=C ls "$work/out" | tr '\n' ' ') == "saved-report.txt $suggested " ]] ||
    fail "unexpected files: $(ls "$work/out" | tr '\n' ' ')"

# Close with Escape; the host gets control back (the library waits for the viewer to end).
keys_to "$report_window" key Escape
expected=$([[ $mode == report ]] && echo 'report returned' || echo 'unloaded')
wait_for 30 grep -qx "$expected" "$work/client.out" || fail "the client did not get control back"
wait "$client_pid" || fail "the client failed"
client_pid=
grep -qx 'unloaded' "$work/client.out" || fail "the client did not unload the library"
echo "PASS: $mode, $(wc -c <"$work/shown.txt") bytes shown and saved"
