#!/usr/bin/env bash
# A client program in a folder of its own, with the settings set by the registry tool: the log
# appears in "Log Files\" beside the client with the run's lines, and a failed release is told
# on the debugger channel.
#   client-log-check.sh BIN_DIR      (WINEPREFIX names the prefix)
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'wine reg delete "$key" /f >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
key='HKCU\Software\Tarvik\Vorpel\Zindle\Config'
fail() { echo "FAIL: $*" >&2; exit 1; }

cp "$bin/Zindle.dll" "$bin/zindle-win32-client.exe" "$work/"
wine reg delete "$key" /f >/dev/null 2>&1 || true
wine reg add "$key" /v EnableLogging /t REG_DWORD /d 1 /f >/dev/null

# warn+debugstr prints each OutputDebugStringA text as the system receives it.
out=$(cd "$work" && WINEDEBUG=-all,warn+debugstr wine ./zindle-win32-client.exe settings \
  alloc 3000 42 log "a line of the client's own" release 42 release 42 2>&1)
echo "$out"
grep -q '^settings mode=2 logging=1 ' <<<"$out" || fail "EnableLogging from the registry not honoured"
grep -q '^released 1' <<<"$out" || fail "first release failed"
grep -q '^released 0' <<<"$out" || fail "second release succeeded"
grep -Eq 'debugstr:OutputDebugStringA "Client\.cpp\(9\) : Zindle failed to release memory [0-9A-Fa-f]{8} for ContextID 42\\n"' \
  <<<"$out" || fail "no debugger message for the failed release"

log=$(ls "$work/Log Files/"ZindleLog_*.txt 2>/dev/null | head -1)
[[ -n $log ]] || fail "no log file in 'Log Files' beside the client"
[[ $(basename "$log") == ZindleLog_$(date +%m_%d_%Y).txt ]] || fail "log named $(basename "$log")"
cat "$log"
stamp='[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  System Memory=[0-9]+M  '
info="${stamp}                       INFO     "
expected=(
  '^\*{10} Zindle Memory Log [0-9/]{10} [0-9:]{8} STARTUP: System Memory=[0-9]+M'$'\r''$'
  "^${info}Allocated FixedSize Pool .*"$'\r''$'
  "^${stamp}C=CKerningTable        ALLOCATE  addr=0x[0-9A-F]{8}, length=3000     Pool=FS \[Client\.cpp, 7\]"$'\r''$'
  "^${info}a line of the client's own"$'\r''$'
  "^${info}Released FixedSize Pool .*"$'\r''$'
  "^${stamp}C=CKerningTable        RELEASE   addr=0x[0-9A-F]{8}, length=3000 +\[Client\.cpp, 9\]"$'\r''$'
  "^${stamp}C=CKerningTable        RELEASE   addr=0x[0-9A-F]{8}, length=0 +\[Client\.cpp, 9\]"$'\r''$'
  '^\*{10} Zindle Memory Log [0-9/]{10} [0-9:]{8} SHUTDOWN: System Memory=[0-9]+M'$'\r''$'
)
mapfile -t lines <"$log"
[[ ${#lines[@]} -eq ${#expected[@]} ]] || fail "log has ${#lines[@]} lines, expected ${#expected[@]}"
for i in "${!expected[@]}"; do
  [[ ${lines[$i]} =~ ${expected[$i]} ]] || fail "log line $((i + 1)) is '${lines[$i]}'"
done
echo "client log check passed"
