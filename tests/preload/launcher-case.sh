#!/usr/bin/env bash
# zindle-run as a user meets it, one case per run: what it checks before the program starts,
# what a run prints, the reports of a process tree, the signals it passes on, and standard
# error closed or taken by the program.
#
# usage: launcher-case.sh CASE, with ZINDLE_RUN, ZINDLE_PRELOAD and CASE_BIN_DIR set.
set -uo pipefail
CASE=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state
unset DISPLAY WAYLAND_DISPLAY
runs=$work/state/zindle/runs
helper=$CASE_BIN_DIR/zindle_preload_stream_helper
failures=0
fail() {
  echo "FAIL ($CASE): $*" >&2
  failures=$((failures + 1))
}
# The one run folder this case made.
run_folder() { ls -d "$runs"/*/ 2>/dev/null | head -1; }
# Whether a process ended by a signal (python's answer is the negative signal).
status_of() { python3 -c 'import subprocess, sys; print(subprocess.run(sys.argv[1:]).returncode)' "$@"; }

case $CASE in
options)
  # Each line: expected status, what stderr must say, then the command line.
  cd "$work"
  ln -s elsewhere.report link.report
  while IFS='|' read -r status says args; do
    [[ -z $status ]] && continue
    read -ra words <<<"$args"
    rm -f ran
    "$ZINDLE_RUN" "${words[@]}" > out.txt 2> err.txt
    got=$?
    [[ $got == "$status" ]] || fail "$args: status $got, not $status"
    grep -qF -- "$says" out.txt err.txt || fail "$args: no \"$says\" in: $(cat out.txt err.txt)"
    [[ $status != 0 && -e ran ]] && fail "$args: the program ran"
  done <<'TABLE'
0|usage: zindle-run|-h
0|usage: zindle-run|--help
2|--log-dir needs a value|--log-dir -- touch ran
2|--report needs a value|--report
2|cannot write the report into /no/such/dir: No such file|--report /no/such/dir/r.report touch ran
2|cannot create /proc/zindle-logs|--log-dir /proc/zindle-logs touch ran
2|cannot create|--log-dir err.txt/logs touch ran
2|is a symbolic link|--report link.report touch ran
2|unknown option: --nope|--nope touch ran
TABLE
  [[ -e -- ]] && fail "a folder named -- was made"
  # The log's folder is made with its parents, and a link to a folder is followed to it.
  "$ZINDLE_RUN" --log-dir a/b/c --report none -- true || fail "--log-dir a/b/c"
  ls a/b/c/ZindleLog_*.txt > /dev/null 2>&1 || fail "no log in a/b/c"
  mkdir real && ln -s real linked
  "$ZINDLE_RUN" --log-dir linked --report none -- true 2> err.txt || fail "--log-dir on a link"
  ls real/ZindleLog_*.txt > /dev/null 2>&1 || fail "no log through the link: $(cat err.txt)"
  ;;

sweep)
  # The log's folder is swept of its own day files a month old or more as the log opens,
  # under the preload too, several listings' worth of them; the new log and a user's files
  # stay.
  logs=$work/logs
  mkdir -p "$logs"
  for i in $(seq 1 300); do
    touch -d '2020-01-15 12:00' "$logs/ZindleLog_01_15_2020_${i}_with_a_longer_name_to_fill_the_listing.txt"
  done
  touch -d '2020-01-15 12:00' "$logs/notes.txt" "$logs/ZindleLog_old.log"
  touch "$logs/ZindleLog_recent.txt"
  "$ZINDLE_RUN" --log-dir "$logs" --report none -- true || fail "the program failed"
  old=$(find "$logs" -name 'ZindleLog_01_15_2020_*' | wc -l)
  [[ $old == 0 ]] || fail "$old of 300 old logs left"
  for kept in notes.txt ZindleLog_old.log ZindleLog_recent.txt; do
    [[ -e $logs/$kept ]] || fail "$kept was deleted"
  done
  ls "$logs"/ZindleLog_*_[0-9]*.txt > /dev/null 2>&1 || fail "no log of this run"
  ;;

summary)
  # By default a few lines, the whole report in the run's folder.
  "$ZINDLE_RUN" -- "$CASE_BIN_DIR/zindle_preload_leaky" > "$work/out" 2> "$work/err" ||
    fail "status $?"
  grep -qE '^zindle: zindle_preload_leaky \(process [0-9]+\): resident memory .* at peak, .* at exit$' \
    "$work/err" || fail "no resident memory line"
  grep -qE '^zindle: live at exit: .* in [0-9]+ blocks?$' "$work/err" || fail "no live line"
  grep -qE '^zindle: +[0-9]+ bytes in 1 block  zindle_preload_leaky$' "$work/err" ||
    fail "the leak not under its module"
  grep -qx 'zindle: 1 fault found' "$work/err" || fail "the overrun not counted"
  full=$(sed -n 's/^zindle: full report: //p' "$work/err")
  [[ $full == "$runs"/zindle_preload_leaky-*/zindle_preload_leaky-*.report ]] ||
    fail "the full report at $full"
  grep -q '^Global Memory Method: Custom' "$full" 2>/dev/null || fail "no full report in $full"
  grep -q 'Total Memory Quota' "$work/err" && fail "the full report on standard error"
  [[ $(stat -c %a "$(dirname "$full")") == 700 ]] || fail "the run's folder is not private"
  # --report stderr: the whole report there, as before.
  "$ZINDLE_RUN" --report stderr -- true 2> "$work/err2" || fail "status $?"
  grep -q '^Global Memory Method: Custom' "$work/err2" || fail "--report stderr"
  grep -q '^zindle: live at exit' "$work/err2" && fail "a summary with --report stderr"
  ;;

tree)
  # dash ends with _exit; every process of the tree has its report, and the launcher names
  # each; the user's folder gets only the file it asked for.
  mkdir "$work/user" && cd "$work/user"
  "$ZINDLE_RUN" --report mine.report -- sh -c 'true; ls / > /dev/null; cat < /dev/null; sh -c "true; true"' \
    > "$work/out" 2> "$work/err" || fail "status $?"
  [[ $(ls) == mine.report ]] || fail "the user's folder holds: $(ls)"
  grep -q '^Global Memory Method' mine.report || fail "no report of the root (it ends with _exit)"
  folder=$(run_folder)
  for program in ls cat dash; do
    ls "$folder"/$program-*.report > /dev/null 2>&1 || fail "no report of $program"
  done
  ls "$folder" | grep -q '\.txt$' && fail "reports named *.txt"
  grep -qE '^zindle-run: 3 other processes of the tree, reports in ' "$work/err" ||
    fail "the count: $(cat "$work/err")"
  lines=$(grep -cE '^zindle-run:   (ls|cat|dash) \(process [0-9]+\): .* resident at peak, .* live at exit, 0 faults found$' "$work/err")
  [[ $lines == 3 ]] || fail "$lines of 3 summary lines: $(cat "$work/err")"
  # Without the launcher, each process writes its own file beside the root's.
  LD_PRELOAD=$ZINDLE_PRELOAD ZINDLE_REPORT=$work/bare.report sh -c 'ls > /dev/null; true'
  [[ -f $work/bare.report ]] || fail "no root report without the launcher"
  children=$(ls "$work"/bare.report.* 2>/dev/null | wc -l)
  [[ $children == 1 ]] || fail "$children reports of children without the launcher, not 1"
  ;;

orphan)
  # A process that outlives the program still gets its report: the folder stays, and the
  # launcher says so.
  "$ZINDLE_RUN" -- sh -c '(sleep 1; true) & exit 0' > "$work/out" 2> "$work/err" ||
    fail "status $?"
  grep -q 'processes of the tree still run; their reports will go to' "$work/err" ||
    fail "no word of the processes left running: $(cat "$work/err")"
  for _ in $(seq 50); do
    [[ $(ls "$(run_folder)" | grep -c '^dash-.*\.report$') -ge 2 ]] && break
    sleep 0.2
  done
  [[ $(ls "$(run_folder)" | grep -c '^dash-.*\.report$') -ge 2 ]] ||
    fail "the orphan's report is missing: $(ls "$(run_folder)")"
  ls "$(run_folder)" | grep -q '^sleep-.*\.report$' || fail "no report of sleep"
  # A vfork child shares its parent's memory: it writes nothing, the parent its own.
  "$ZINDLE_RUN" --report "$work/vfork.report" -- "$helper" vfork > "$work/out" 2> "$work/err"
  grep -qx 'child 7' "$work/out" || fail "vfork: $(cat "$work/out" "$work/err")"
  grep -q '^Global Memory Method' "$work/vfork.report" || fail "no report of the vfork parent"
  grep -q 'other process' "$work/err" && fail "the vfork child wrote a report"
  ;;

signals)
  # A signal sent to the launcher reaches the program; the launcher ends as it ended.
  "$ZINDLE_RUN" -- sleep 30 > /dev/null 2> "$work/err" &
  launcher=$!
  sleeper=
  for _ in $(seq 50); do sleeper=$(pgrep -P $launcher -x sleep) && break; sleep 0.1; done
  [[ -n $sleeper ]] || fail "the program did not start"
  kill -TERM $launcher
  wait $launcher
  status=$?
  [[ $status == 143 ]] || fail "after TERM the launcher's status is $status"
  kill -0 "$sleeper" 2> /dev/null && { kill "$sleeper"; fail "the program was left running"; }
  grep -q 'ended by signal 15' "$work/err" || fail "no word of the signal: $(cat "$work/err")"
  # A single-threaded program, waiting outside the allocator, writes its report from the
  # signal's handler (the threaded case is preload.terminated).
  grep -q 'full report: ' "$work/err" && ! grep -q 'before its report' "$work/err" ||
    fail "no summary of the report: $(cat "$work/err")"
  # One that cannot write it (SIGKILL): the launcher says the report is missing.
  "$ZINDLE_RUN" -- sh -c 'kill -KILL $$' > /dev/null 2> "$work/err"
  grep -q 'before its report' "$work/err" ||
    fail "no word of the missing report: $(cat "$work/err")"
  # A program killed by a signal: the launcher dies of the same signal (so the shell says
  # "Segmentation fault"), and exits with the program's status otherwise.
  got=$(status_of "$ZINDLE_RUN" --report none -- sh -c 'kill -SEGV $$' 2> /dev/null)
  [[ $got == -11 ]] || fail "SEGV: the launcher ended with $got, not by signal 11"
  got=$(status_of "$ZINDLE_RUN" --report none -- sh -c 'exit 3')
  [[ $got == 3 ]] || fail "exit 3: the launcher ended with $got"
  ;;

stderr)
  # Standard error closed at start: the program's own file on descriptor 2 gets only its own
  # line, though the preload has an overrun and a report to tell.
  printf 'data\n' > "$work/data"
  "$ZINDLE_RUN" --report stderr -- "$helper" closed-stderr "$work/data" > "$work/out" 2>&-
  [[ $(cat "$work/data") == $'data\nthe program\'s line' ]] ||
    fail "the program's file holds: $(head -c 300 "$work/data")"
  [[ -s $work/out ]] && fail "$(cat "$work/out")"
  # Replaced by the program while it runs: the preload's word still goes to the standard error
  # the program was started with.
  printf 'data\n' > "$work/data"
  "$ZINDLE_RUN" --report none -- "$helper" replaced-stderr "$work/data" 2> "$work/err"
  [[ $(cat "$work/data") == $'data\nthe program\'s line' ]] ||
    fail "replaced: the program's file holds: $(head -c 300 "$work/data")"
  grep -q 'Memory Corruption' "$work/err" || fail "replaced: no message: $(cat "$work/err")"
  # Until then the preload holds no descriptor of its own: the program sees only its own.
  plain=$(ls /proc/self/fd 2>&1)
  preloaded=$("$ZINDLE_RUN" --report none -- ls /proc/self/fd 2>&1)
  [[ $preloaded == "$plain" ]] || fail "descriptors: plain $plain, preloaded $preloaded"
  # A program that closes standard error at exit (coreutils do) still has its report there.
  "$ZINDLE_RUN" --report stderr -- ls "$work/no-such-file" > /dev/null 2> "$work/err"
  grep -q '^Global Memory Method' "$work/err" || fail "the report of ls is lost"
  ;;

uncovered)
  # What the preload cannot reach runs, and the launcher says why.
  "$ZINDLE_RUN" -- "$CASE_BIN_DIR/zindle_preload_static" static 2> "$work/err" ||
    fail "the static program did not run"
  grep -q 'is linked statically: no preload can reach it; it runs without Zindle' "$work/err" ||
    fail "static: $(cat "$work/err")"
  if [[ $(id -u) == 0 ]] && id nobody > /dev/null 2>&1; then
    cp "$(type -P true)" "$work/raised" && chown nobody "$work/raised" && chmod 4755 "$work/raised"
    chmod 755 "$work"
    "$ZINDLE_RUN" -- "$work/raised" 2> "$work/err" || fail "the set-user-id program did not run"
    grep -q 'is set-user-id: the system starts it without the preload' "$work/err" ||
      fail "set-user-id: $(cat "$work/err")"
  fi
  # A set-user-id bit naming the user raises nothing: no word.
  cp "$(type -P true)" "$work/own" && chmod 4755 "$work/own"
  "$ZINDLE_RUN" --report none -- "$work/own" 2> "$work/err"
  [[ -s $work/err ]] && fail "a warning for the user's own set-user-id file: $(cat "$work/err")"
  ;;

*) echo "unknown case $CASE" >&2; exit 2 ;;
esac
exit $((failures > 0))
