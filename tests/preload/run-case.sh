#!/usr/bin/env bash
# Runs one real program without and then under zindle-run with one allocation method, and
# checks what the preload promises: the same exit status and results, a report in every
# process whose contexts balance (released at most what was allocated) with no block off
# its 16-byte alignment, and (where the log is kept) leaks listed under module names.
#
# usage: run-case.sh CASE METHOD, with ZINDLE_RUN, ZINDLE_LOG_TOOL and CASE_BIN_DIR set.
# CASE leaky runs the small C program with a leak and an overrun instead.
set -uo pipefail
CASE=$1
METHOD=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=cases.sh
source "$here/cases.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each run's folder, with the reports of the tree's other processes, is made under here.
export XDG_STATE_HOME=$work/state
failures=0
fail() {
  echo "FAIL ($CASE, $METHOD): $*" >&2
  failures=$((failures + 1))
}

# Every report in the folder: each context row's releases at most its allocations, in bytes
# and in count, and the alignment line present with a count of 0.
check_reports() {
  local count=0 report
  for report in "$@"; do
    [[ -f $report ]] || continue
    count=$((count + 1))
    awk '
      /^Context Id/ { table = 1; next }
      table && /</ {
        line = $0; n = 0
        while (match(line, /<[^>]*>/)) {
          group[++n] = substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH)
        }
        if (n >= 3) {
          split(group[1], bytes, ","); split(group[3], counts, ",")
          if (bytes[2] + 0 > bytes[1] + 0 || counts[2] + 0 > counts[1] + 0) {
            print FILENAME ": unbalanced: " $0; bad = 1
          }
        }
      }
      /blocks not aligned to 16 bytes/ { aligned = 1; if ($3 + 0 != 0) { print FILENAME ": " $0; bad = 1 } }
      END { if (!aligned) { print FILENAME ": no alignment line"; bad = 1 }; exit bad }
    ' "$report" >&2 || fail "report $report"
  done
  [[ $count -gt 0 ]] || fail "no report written"
}

# The leaks of a log, listed with a module as their context.
check_leaks_by_module() {
  local log=$1
  "$ZINDLE_LOG_TOOL" leaks --csv "$log" > "$work/leaks.csv" || fail "zindle-log leaks on $log"
  # kind,source,blocks,bytes,context,...: every leak names its module.
  awk -F, 'NR > 1 && $1 == "leak" && $5 == "" { bad = 1 } END { exit bad }' "$work/leaks.csv" ||
    fail "a leak without its module in $log"
}

root_log() {
  local pid
  pid=$(sed -n 's/^Process \([0-9]*\):.*/\1/p' "$1")
  ls "$work"/logs/ZindleLog_*_"$pid".txt 2>/dev/null | head -1
}

mkdir -p "$work/plain" "$work/pre" "$work/logs" "$work/reports"

if [[ $CASE == terminated ]]; then
  program=$CASE_BIN_DIR/zindle_preload_terminated
  # Runs the program in `mode` in the background until it says it is ready; `pid` is then the
  # program's, `launcher` the launcher's.
  start() {
    local mode=$1 name=$2
    rm -rf "$work/logs" && mkdir -p "$work/logs"
    "$ZINDLE_RUN" --method "$METHOD" --log-dir "$work/logs" --leaks \
      --report "$work/reports/$name.txt" -- "$program" "$mode" > "$work/$name.out" 2> "$work/$name.err" &
    launcher=$!
    for _ in $(seq 200); do grep -q '^ready' "$work/$name.out" && break; sleep 0.05; done
    pid=$(sed -n 's/^ready //p' "$work/$name.out")
  }
  # Ended by SIGTERM, and by SIGINT once the program set its default action itself: the
  # report, the leaks and the log are written all the same, and the launcher ends by the
  # same signal.
  for signal in TERM INT; do
    mode=wait
    [[ $signal == INT ]] && mode=int
    start "$mode" "$signal"
    if [[ -z $pid ]]; then
      fail "$signal: the program did not start"
      kill "$launcher"
      continue
    fi
    kill -"$signal" "$pid"
    wait "$launcher"
    status=$?
    expected=$((128 + $(kill -l "$signal")))
    [[ $status == "$expected" ]] || fail "$signal: the launcher ended with $status, not $expected"
    grep -qx "SIGTERM default" "$work/$signal.out" || fail "$signal: the program did not see SIGTERM's default action"
    [[ $mode == int ]] && { grep -qx "SIGINT default" "$work/$signal.out" || fail "SIGINT set to its default not seen so"; }
    grep -q "^Context Id" "$work/reports/$signal.txt" || fail "$signal: no report"
    grep -qE "^zindle_preload_terminated +<[^>]*> +< +40>" "$work/reports/$signal.txt" ||
      fail "$signal: the report does not show the 40 bytes held"
    grep -qE "^    #0 zindle_preload_terminated  keep_block" "$work/$signal.err" ||
      fail "$signal: the block still held not listed with its stack"
    grep -q "before its report" "$work/$signal.err" && fail "$signal: the launcher says the report is missing"
    log=$(ls "$work"/logs/ZindleLog_*.txt 2> /dev/null | head -1)
    [[ -n $log ]] && grep -q "ALLOCATE  addr=0x[0-9A-F]*, length=40 " "$log" && grep -q "SHUTDOWN" "$log" ||
      fail "$signal: the log's last lines or its closing banner missing"
    [[ $failures -gt 0 ]] && cat "$work/$signal.err" >&2
  done
  # A single-threaded program stays so (the preload starts no thread of its own in it), and a
  # signal that ends it, waiting outside the allocator, still leaves its report, its leaks and
  # the whole log.
  "$ZINDLE_RUN" --method "$METHOD" --report none -- "$program" tasks > "$work/tasks.out" 2>&1 ||
    fail "tasks: ended with $?"
  grep -qx "threads 1" "$work/tasks.out" || fail "a single-threaded program: $(cat "$work/tasks.out")"
  start alone alone
  if [[ -n $pid ]]; then
    kill -TERM "$pid"
    wait "$launcher"
    [[ $? == $((128 + $(kill -l TERM))) ]] || fail "alone: not ended by SIGTERM"
    log=$(ls "$work"/logs/ZindleLog_*.txt 2> /dev/null | head -1)
    [[ -n $log ]] && grep -q "ALLOCATE  addr=0x[0-9A-F]*, length=40 " "$log" && grep -q "SHUTDOWN" "$log" ||
      fail "alone: the log's last lines or its closing banner missing"
    grep -qE "^zindle_preload_terminated +<[^>]*> +< +40>" "$work/reports/alone.txt" ||
      fail "alone: the report does not show the 40 bytes held"
    grep -qE "^    #0 zindle_preload_terminated  keep_block" "$work/alone.err" ||
      fail "alone: the block still held not listed with its stack"
    [[ $failures -gt 0 ]] && cat "$work/alone.err" >&2
  else
    fail "alone: the program did not start"
    kill "$launcher"
  fi
  # The program's own handler runs and ends it as it says; an ignored signal stays ignored.
  start handler handler
  [[ -n $pid ]] && kill -TERM "$pid"
  wait "$launcher"
  status=$?
  [[ $status == 3 ]] || fail "handler: the launcher ended with $status, not the program's 3"
  grep -qx handled "$work/handler.out" || fail "the program's own SIGTERM handler did not run"
  "$ZINDLE_RUN" --method "$METHOD" --report none -- "$program" ignore > "$work/ignore.out" 2>&1 ||
    fail "ignore: ended with $?"
  grep -qx "SIGHUP ignored" "$work/ignore.out" && grep -qx survived "$work/ignore.out" ||
    fail "an ignored SIGHUP: $(cat "$work/ignore.out")"
  # The preload's thread keeps no process alive whose threads all end by pthread_exit: the
  # program, and a child forked from a thread other than its first.
  timeout 30 "$ZINDLE_RUN" --method "$METHOD" --report none -- "$program" threads > "$work/threads.out" 2>&1 ||
    fail "threads: ended with $?"
  grep -qx "child ended with 0" "$work/threads.out" || fail "threads: $(cat "$work/threads.out")"
  exit $((failures > 0))
fi

if [[ $CASE == leaky ]]; then
  program=$CASE_BIN_DIR/zindle_preload_leaky
  "$ZINDLE_RUN" --method "$METHOD" --log-dir "$work/logs" --report "$work/reports/root.txt" \
    -- "$program" > "$work/pre.out" 2> "$work/pre.err" || fail "exit status $?"
  grep -q "never freed" "$work/pre.out" || fail "the program's output"
  grep -q "zindle_preload_leaky" "$work/pre.err" || fail "the overrun not reported with its module"
  log=$(root_log "$work/reports/root.txt")
  [[ -n $log ]] || fail "no log"
  "$ZINDLE_LOG_TOOL" leaks "$log" > "$work/leaks.txt"
  grep -E "copy_name +.*leaky\.c:[0-9]+" "$work/leaks.txt" > /dev/null ||
    { cat "$work/leaks.txt" >&2; fail "the leak not found with function and file:line"; }
  sed -n '/^By module:/,$p' "$work/leaks.txt" | grep -qE "/zindle_preload_leaky +1 +[0-9]+$" ||
    { cat "$work/leaks.txt" >&2; fail "the leak not summed under its module"; }
  # The log names the blocks as standard error does: the caller's address and size.
  overrun=$(sed -n 's/.*Memory Corruption after the end of block \(0x[0-9A-F]*\) of 24 bytes.*/\1/p' "$work/pre.err")
  grep -q "ALLOCATE  addr=${overrun:-none}, length=24 " "$log" ||
    fail "the overrun block ${overrun:-(none)} not in the log with its own address and size"
  grep -q "ALLOCATE  addr=0x[0-9A-F]*, length=12 .*zindle_preload_leaky" "$log" ||
    fail "the leaked copy not logged with the 12 bytes asked for"
  # The report counts what the program asked for, not the blocks' headers: of its 12 and 24
  # bytes, the 12 it never freed are what its module still uses.
  grep -qE "^zindle_preload_leaky +<[^>]*> +< +12> +< +2, +1>" "$work/reports/root.txt" ||
    { grep -A8 "^Context Id" "$work/reports/root.txt" >&2; fail "the report's row does not count the 12 bytes asked for"; }
  # Module offsets are hex in the log's block lines, as on standard error and in its stack lines.
  grep -qE "ALLOCATE .*\[[^]]*zindle_preload_leaky, 0x[0-9a-f]+\]" "$log" ||
    fail "the log's block lines do not name the caller's offset in hex"
  "$ZINDLE_LOG_TOOL" errors "$log" > "$work/errors.txt"
  grep -q "Memory Corruption" "$work/errors.txt" && grep -q "in fill_past_end at .*leaky\.c:" "$work/errors.txt" ||
    { cat "$work/errors.txt" >&2; fail "the overrun not found with the block's allocation"; }
  check_reports "$work/reports/root.txt"
  exit $((failures > 0))
fi

if [[ $CASE == wrappers ]]; then
  # Each leak listed at the function that made it, through strdup, std::string and
  # std::vector; each release through the wrong family reported with where the block came from.
  "$ZINDLE_RUN" --method "$METHOD" --report none --leaks --leaks-json "$work/leaks.json" \
    --log-dir "$work/logs" -- "$CASE_BIN_DIR/zindle_preload_wrappers" > "$work/pre.out" \
    2> "$work/pre.err" || fail "exit status $?"
  # The log's leaks, read back by zindle-log, with the same stacks as the listing at exit.
  "$ZINDLE_LOG_TOOL" leaks "$work"/logs/ZindleLog_*.txt > "$work/log-leaks.txt" ||
    fail "zindle-log leaks on the log"
  stacks_of() { grep -E "^(    #|[0-9,]+ bytes? in [0-9,]+ blocks? allocated at$)" "$1"; }
  diff <(sed -n '/largest first:$/,$p' "$work/pre.err" | stacks_of /dev/stdin) \
    <(sed -n '/^By call stack, largest first:$/,$p' "$work/log-leaks.txt" | stacks_of /dev/stdin) >&2 ||
    fail "zindle-log leaks lists other stacks than the listing at exit"
  grep -qE "^    #0 zindle_preload_wrappers  remember_name\(?.*wrappers\.cpp:[0-9]+" "$work/log-leaks.txt" ||
    fail "zindle-log leaks: the strdup leak not at its caller"
  # --skip folds a named module's frames as a wrapper's: the program's own frames go, and the
  # first frame shown of each stack is the one that called into it.
  "$ZINDLE_LOG_TOOL" leaks --skip zindle_preload_wrappers "$work"/logs/ZindleLog_*.txt \
    > "$work/log-skipped.txt" || fail "zindle-log leaks --skip on the log"
  sed -n '/^By call stack, largest first:$/,$p' "$work/log-skipped.txt" | grep -q "^    #0 " ||
    fail "zindle-log leaks --skip lists no stack"
  ! sed -n '/^By call stack, largest first:$/,$p' "$work/log-skipped.txt" |
    grep -q "^    #0 zindle_preload_wrappers " ||
    { cat "$work/log-skipped.txt" >&2; fail "zindle-log leaks --skip kept the skipped module's frames on top"; }
  grep -qx "released the wrong way" "$work/pre.out" || fail "the program did not run to its end"
  for function in remember_name keep_label collect_numbers; do
    grep -A1 "allocated at\$" "$work/pre.err" | grep -qE "^    #0 zindle_preload_wrappers  $function\(?.*wrappers\.cpp:[0-9]+" ||
      fail "no leak listed at $function"
  done
  grep -qE "^Zindle preload: block 0x[0-9A-F]+ of 16 bytes allocated by new\[\] at .*zindle_preload_wrappers\+0x[0-9a-f]+ released by free at .*zindle_preload_wrappers\+0x" "$work/pre.err" ||
    fail "new[] released by free not reported"
  grep -qE "^Zindle preload: block 0x[0-9A-F]+ of 4 bytes allocated by malloc at .*zindle_preload_wrappers\+0x[0-9a-f]+ released by delete at " "$work/pre.err" ||
    fail "malloc released by delete not reported"
  # Each fault again once the program has ended, with both stacks symbolised.
  sed -n '/faults\? reported:$/,$p' "$work/pre.err" > "$work/faults.txt"
  grep -A2 "allocated by new\[\] at" "$work/faults.txt" | grep -qE "^    #0 zindle_preload_wrappers  main  .*wrappers\.cpp:[0-9]+" ||
    fail "the wrong release's allocation stack not listed"
  grep -A1 "^  found at" "$work/faults.txt" | grep -qE "^    #0 zindle_preload_wrappers  release_by_delete  .*wrappers\.cpp:[0-9]+" ||
    fail "the wrong release's own stack not listed"
  python3 - "$work/leaks.json" <<'CHECK' || fail "the JSON listing"
import json, sys
listing = json.load(open(sys.argv[1]))
first = [site["frames"][0]["function"] for site in listing["sites"]]
assert any(f.startswith("remember_name") for f in first), first
assert listing["leakedBlocks"] == sum(site["blocks"] for site in listing["sites"])
assert all(site["frames"][0]["module"].startswith("/") for site in listing["sites"])
assert len(listing["faults"]) == 2 and all(f["allocated"] and f["found"] for f in listing["faults"])
CHECK
  [[ $failures -gt 0 ]] && cat "$work/pre.err" >&2
  exit $((failures > 0))
fi

if [[ $CASE == afterfree ]]; then
  # Released blocks are held in the quarantine: the write is found when it leaves (here at
  # exit) with both stacks, the read sees the pattern, the second release is known as one.
  timeout 60 "$ZINDLE_RUN" --method "$METHOD" --report none -- \
    "$CASE_BIN_DIR/zindle_preload_afterfree" > "$work/pre.out" 2> "$work/pre.err" ||
    fail "exit status $?"
  grep -qx "went on" "$work/pre.out" || fail "the program did not run to its end"
  grep -qx "read 251" "$work/pre.out" || fail "the read did not see the pattern: $(head -1 "$work/pre.out")"
  grep -qE "^Zindle preload: block 0x[0-9A-F]+ of 40 bytes allocated at .*zindle_preload_afterfree\+0x[0-9a-f]+ written after its release at .*\(byte \+0x3 changed\), found at exit$" "$work/pre.err" ||
    fail "the write after release not reported"
  grep -qE "^Zindle preload: block 0x[0-9A-F]+ of 300000 bytes allocated at .* written after its release at .*\(byte \+0x64 changed\), found at exit$" "$work/pre.err" ||
    fail "the write after release of a large buffer not reported"
  grep -A2 "^  released at$" "$work/pre.err" | grep -qE "^    #0 zindle_preload_afterfree  write_after_release  .*afterfree\.c:[0-9]+" ||
    fail "the release's stack not listed"
  grep -qE "^Zindle preload: block 0x[0-9A-F]+ allocated by zindle_preload_afterfree released again at " "$work/pre.err" ||
    fail "the second release not known as one"
  # Off, the write goes unseen: the test above is the quarantine's.
  timeout 60 "$ZINDLE_RUN" --method "$METHOD" --report none --quarantine 0 -- \
    "$CASE_BIN_DIR/zindle_preload_afterfree" > /dev/null 2> "$work/off.err"
  grep -q "written after its release" "$work/off.err" && fail "a write reported with the quarantine off"
  [[ $failures -gt 0 ]] && cat "$work/pre.err" >&2
  exit $((failures > 0))
fi

if [[ $CASE == bigreuse ]]; then
  # Without the quarantine a released large block's region serves the next one at once; a
  # reused region is zeroed by calloc and checked at its release as a fresh one.
  timeout 60 "$ZINDLE_RUN" --method "$METHOD" --report none --quarantine 0 -- \
    "$CASE_BIN_DIR/zindle_preload_bigreuse" > "$work/pre.out" 2> "$work/pre.err" ||
    fail "exit status $?"
  expected="malloc reused
calloc 300000 reused, 0 bytes not zero
calloc 50000 reused, 0 bytes not zero
overrun reused
went on"
  [[ $(cat "$work/pre.out") == "$expected" ]] || fail "the program's output: $(cat "$work/pre.out")"
  grep -q "Memory Corruption after the end of block 0x[0-9A-F]* of 300000 bytes" "$work/pre.err" ||
    fail "the overrun of a reused block not reported"
  grep -qE "^Zindle preload: block 0x[0-9A-F]+ allocated by zindle_preload_bigreuse released again at " "$work/pre.err" ||
    fail "the second release of a kept block not known as one"
  [[ $failures -gt 0 ]] && cat "$work/pre.err" >&2
  exit $((failures > 0))
fi

if [[ $CASE == inherited ]]; then
  # A forked child's log lists the blocks it inherited: its releases of the parent's blocks
  # match, and none of them is left a leak; in the custom method with the quarantine off and
  # on (blocks held in the quarantine are the core's still, their RELEASE lines to come:
  # listed); the heap methods have no quarantine. Guarded blocks, every one in the last run,
  # are listed from their slots (released ones are closed, not held), in every method.
  runs=("0 270 4096" "16 270 1")
  [[ $METHOD == custom ]] && runs=("16 300 4096" "0 270 4096" "16 270 1")
  for run in "${runs[@]}"; do
    read -r quarantine expected guard <<< "$run"
    rm -rf "$work/logs" && mkdir -p "$work/logs"
    timeout 60 "$ZINDLE_RUN" --method "$METHOD" --report none --quarantine $quarantine --guard-sample $guard \
      --log-dir "$work/logs" -- "$CASE_BIN_DIR/zindle_preload_inherited" > "$work/pre.out" \
      2> "$work/pre.err" || fail "exit status $?"
    child=$(sed -n 's/^child \([0-9]*\) ended with 0$/\1/p' "$work/pre.out")
    [[ -n $child ]] || { fail "the child did not end well: $(cat "$work/pre.out")"; continue; }
    log=$(ls "$work"/logs/ZindleLog_*_"$child".txt 2>/dev/null)
    [[ -n $log ]] || { fail "no log of the child"; continue; }
    listed=$(grep -c "C=zindle_preload_inherited *ALLOCATE " "$log")
    [[ $listed == "$expected" ]] ||
      fail "quarantine $quarantine: $listed of the $expected inherited blocks listed"
    "$ZINDLE_LOG_TOOL" errors "$log" > "$work/errors.txt"
    head -1 "$work/errors.txt" | grep -q "^0 ERROR line(s), 0 release(s) of an address with no live block" ||
      { cat "$work/errors.txt" >&2; fail "quarantine $quarantine: the child's releases not matched"; }
    "$ZINDLE_LOG_TOOL" leaks --csv "$log" > "$work/leaks.csv"
    grep -q "zindle_preload_inherited" "$work/leaks.csv" &&
      { cat "$work/leaks.csv" >&2; fail "quarantine $quarantine: an inherited block left a leak"; }
  done
  exit $((failures > 0))
fi

if [[ $CASE == faults ]]; then
  # A touch of memory given back after its release, or of a guarded block's closed pages:
  # reported with the block, its allocation and release, symbolised once the program has died,
  # and the program dies of SIGSEGV as it would have; a handler of the program's own is still
  # called. A write past a guarded block's end is caught in its guard page, one before its
  # start in its header's read-only page.
  program=$CASE_BIN_DIR/zindle_preload_faults
  # What the line says became of the memory: kept inaccessible, a guarded slot closed, given
  # back to the system (no block's record left), or an overrun into the guard page.
  block_message() { # FILE SIZE FATE: the handler's line, naming the block, its module and sites
    local released=" and released at .*/zindle_preload_faults\+0x[0-9a-f]+: a use after its release, "
    local done_with
    case $3 in
      kept) done_with="${released}its memory kept inaccessible since, not yet given back to the system\$" ;;
      closed) done_with="${released}its pages closed since\$" ;;
      overrun) done_with=": an overrun of it, into the guard page after it\$" ;;
      underrun)
        grep -qE "^Zindle preload: SIGSEGV on 0x[0-9A-F]+, 1 byte before block 0x[0-9A-F]+ of $2 bytes allocated by zindle_preload_faults at .*/zindle_preload_faults\+0x[0-9a-f]+: an underrun of it, into its header's read-only page\$" "$1"
        return ;;
      given)
        grep -qE "^Zindle preload: SIGSEGV on 0x[0-9A-F]+, in memory the allocator has given back to the system, its blocks' records with it\$" "$1"
        return ;;
    esac
    grep -qE "^Zindle preload: SIGSEGV on 0x[0-9A-F]+, byte \+0x[0-9a-f]+ of block 0x[0-9A-F]+ of $2 bytes allocated by zindle_preload_faults at .*/zindle_preload_faults\+0x[0-9a-f]+$done_with" "$1"
  }
  listed() { # FILE PLACE FUNCTION: a stack of the fault, symbolised to the caller's line
    grep -A1 "^  $2 at\$" "$1" | grep -qE "^    #0 zindle_preload_faults  $3  .*faults\.c:[0-9]+"
  }
  while read -r methods name how size fate function options; do
    [[ ,$methods, == *,$METHOD,* ]] || continue
    options=${options//LOGS/$work/logs}
    timeout 60 "$ZINDLE_RUN" --method "$METHOD" --report none $options -- "$program" "$how" \
      > "$work/$name.out" 2> "$work/$name.err"
    status=$?
    [[ $status == 139 ]] || fail "$name: exit status $status, not death by SIGSEGV (139)"
    grep -q "went on" "$work/$name.out" && fail "$name: the program went on after its fault"
    block_message "$work/$name.err" "$size" "$fate" || fail "$name: the block not named as $fate"
    if [[ $fate != given ]]; then
      listed "$work/$name.err" "the block allocated" "$function" || fail "$name: allocation stack"
      [[ $fate == *run ]] || listed "$work/$name.err" "released" "$function" || fail "$name: release stack"
    fi
    listed "$work/$name.err" "found" "$function" || fail "$name: the faulting stack"
    [[ $failures -gt 0 ]] && { cat "$work/$name.err" >&2; exit 1; }
  done <<'RUNS'
custom pool pool 40 kept write_after_release_into_emptied_pool
custom pool-no-quarantine pool 40 kept write_after_release_into_emptied_pool --quarantine 0
custom,private large large 100663296 kept read_after_release_of_large_block
custom,private large-logged large 100663296 kept read_after_release_of_large_block --log-dir LOGS
custom,private given-back given-back 100663296 given read_after_release_of_given_back_block
custom,private,crt small small 300 closed read_after_release_of_small_block --guard-sample 1
custom,private,crt first-of-site first-of-site 300 closed read_after_release_of_a_sites_first_block
custom,private,crt large-guarded large-guarded 200000 closed read_after_release_of_guarded_large_block --guard-sample 1
custom,private,crt overrun overrun 300 overrun write_past_the_end --guard-sample 1 --guard-side end
custom,private,crt underrun underrun 300 underrun write_before_the_start --guard-sample 1 --guard-side start
RUNS
  # Unguarded, the small block's read goes on unseen: the runs above are the guard's.
  timeout 60 "$ZINDLE_RUN" --method "$METHOD" --report none --guard-sample 0 -- "$program" small \
    > "$work/unguarded.out" 2> "$work/unguarded.err" || fail "unguarded read: exit status $?"
  grep -qx "went on" "$work/unguarded.out" || fail "unguarded read: the program did not go on"
  # The log's last batch still reaches its file: its own handler runs after this one.
  if [[ $METHOD != crt ]]; then
    grep -q "ALLOCATE  addr=0x[0-9A-F]*, length=100663296 " "$work"/logs/ZindleLog_*.txt ||
      fail "the logged run's last batch lost"
  fi
  # The program's own handler, on a write into a given-back pool (the pools' case).
  if [[ $METHOD == custom ]]; then
    "$ZINDLE_RUN" --method "$METHOD" --report none -- "$program" own-handler > "$work/own.out" 2> "$work/own.err"
    status=$?
    [[ $status == 3 ]] || fail "own handler: exit status $status, not the handler's 3"
    grep -qx "own handler called for SIGSEGV on the stale block" "$work/own.out" ||
      fail "the program's own handler not called with the fault's address"
    block_message "$work/own.err" 40 kept || fail "own handler: the block not named"
    [[ $failures -gt 0 ]] && cat "$work/own.err" >&2
  fi
  exit $((failures > 0))
fi

if [[ $CASE == doublefree ]]; then
  # Four second releases and a pointer into unmapped memory: each reported with the module
  # that released it, as an ERROR line in the log too, and the program runs to its end.
  timeout 60 "$ZINDLE_RUN" --method "$METHOD" --log-dir "$work/logs" \
    --report "$work/reports/root.txt" -- "$CASE_BIN_DIR/zindle_preload_doublefree" \
    > "$work/pre.out" 2> "$work/pre.err" || fail "exit status $?"
  grep -qx "survived beside" "$work/pre.out" || fail "the program did not run to its end"
  # As they happen, then again with their stacks once the program has ended.
  reported=$(sed '/^zindle-run: [0-9]* faults\? reported:$/,$d' "$work/pre.err" |
    grep -c "^Zindle preload: block .*zindle_preload_doublefree+0x")
  stacks=$(grep -A1 "^  found at$" "$work/pre.err" | grep -c "^    #0 zindle_preload_doublefree  main  ")
  [[ $stacks == 5 ]] || { cat "$work/pre.err" >&2; fail "$stacks of 5 bad releases listed with their stacks"; }
  [[ $reported == 5 ]] || { cat "$work/pre.err" >&2; fail "$reported of 5 bad releases reported"; }
  grep -q "allocated by zindle_preload_doublefree released again" "$work/pre.err" ||
    fail "no second release named with the module that allocated it"
  log=$(root_log "$work/reports/root.txt")
  [[ -n $log ]] || fail "no log"
  errors=$(grep -c "ERROR.*Zindle preload: block " "$log")
  [[ $errors == 5 ]] || fail "$errors of 5 ERROR lines in the log"
  check_reports "$work/reports/root.txt"
  exit $((failures > 0))
fi

if [[ $CASE == forking ]]; then
  # Every child keeps a log and a report of its own, named by its process id.
  timeout 120 "$ZINDLE_RUN" --method "$METHOD" --log-dir "$work/logs" \
    --report "$work/reports/root.txt" -- "$CASE_BIN_DIR/zindle_preload_forking" \
    > "$work/pre.out" 2> "$work/pre.err" || fail "exit status $?"
  grep -qx "12 of 12 children ended" "$work/pre.out" || fail "children: $(cat "$work/pre.out")"
  reports=("$work"/state/zindle/runs/*/zindle_preload_forking-*.report)
  [[ ${#reports[@]} == 12 ]] || fail "${#reports[@]} reports of children, not 12"
  for report in "${reports[@]}"; do
    pid=${report##*-}
    pid=${pid%.report}
    ls "$work"/logs/ZindleLog_*_"$pid".txt > /dev/null 2>&1 || fail "no log of child $pid"
  done
  check_reports "$work/reports/root.txt" "${reports[@]}"
  exit $((failures > 0))
fi

if [[ $CASE == cancel ]]; then
  "$ZINDLE_RUN" --method "$METHOD" --log-dir "$work/logs" --report "$work/reports/root.txt" \
    -- "$CASE_BIN_DIR/zindle_preload_cancel" > "$work/pre.out" 2> "$work/pre.err" ||
    fail "exit status $?"
  grep -qx "8 of 8 threads ran their loop to its end" "$work/pre.out" ||
    fail "an allocation was a cancellation point: $(cat "$work/pre.out")"
  exit $((failures > 0))
fi

if [[ $CASE == flush ]]; then
  # The log is written in batches; a batch still reaches the file when the image is replaced
  # by exec or ended by a fatal signal, which kills the program as it would have. An exec
  # ends the log's run, so that the new image's run is its own.
  for how in exec abort segv term; do
    rm -rf "$work/logs" && mkdir -p "$work/logs"
    "$ZINDLE_RUN" --method "$METHOD" --log-dir "$work/logs" --report none \
      -- "$CASE_BIN_DIR/zindle_preload_flush" "$how" > /dev/null 2> "$work/$how.err"
    status=$?
    [[ $how == exec && $status == 0 || $how != exec && $status -ne 0 && $status -ne 3 ]] ||
      fail "$how: exit status $status"
    lines=$(cat "$work"/logs/ZindleLog_*.txt | grep -c "C=zindle_preload_flush .*ALLOCATE")
    [[ $lines -ge 1000 ]] || fail "$how: $lines of the 1000 allocations in the log"
    if [[ $how == exec ]]; then
      # The same process, so the same file: the old image's run ends before the new one's.
      banners=$(grep -o "STARTUP\|SHUTDOWN" "$work"/logs/ZindleLog_*.txt | tr '\n' ' ')
      [[ $banners == "STARTUP SHUTDOWN STARTUP SHUTDOWN " ]] || fail "exec: runs $banners"
    fi
  done
  exit $((failures > 0))
fi

if [[ $CASE == placement ]]; then
  # Settings that turn the log on put it where the launcher says (its default folder in the
  # working folder), never into a "Log Files" beside the program.
  mkdir -p "$work/bin" "$work/cwd"
  cp "$CASE_BIN_DIR/zindle_preload_timezone" "$work/bin/program"
  printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarvik\\Vorpel\\Zindle\\Config]\r\n"EnableLogging"=dword:00000001\r\n' \
    > "$work/settings.reg"
  (cd "$work/cwd" && "$ZINDLE_RUN" --method "$METHOD" --settings "$work/settings.reg" \
    --report none -- "$work/bin/program" 1) > "$work/pre.out" 2> "$work/pre.err" ||
    fail "exit status $?: $(cat "$work/pre.err")"
  [[ ! -e "$work/bin/Log Files" ]] || fail "a log folder beside the program"
  ls "$work"/cwd/zindle-logs/ZindleLog_*.txt > /dev/null 2>&1 || fail "no log in ./zindle-logs"
  exit $((failures > 0))
fi

if [[ $CASE == timezone ]]; then
  # The C library's time-zone code allocates under its own lock (tzset copies the zone's
  # name); with the log on, the log line's time stamp must never wait for that lock. The
  # zone is left unset, as on most machines, so that every localtime and tzset copies it.
  timeout 120 env -u TZ "$ZINDLE_RUN" --method "$METHOD" --log-dir "$work/logs" \
    --report "$work/reports/root.txt" -- "$CASE_BIN_DIR/zindle_preload_timezone" 2000 \
    > "$work/pre.out" 2> "$work/pre.err" || fail "the time-zone loop: exit status $?"
  grep -qx "2000 rounds, [0-9]* hours" "$work/pre.out" || fail "the time-zone loop did not finish"
  log=$(root_log "$work/reports/root.txt")
  [[ -n $log ]] && grep -q "ALLOCATE" "$log" || fail "the time-zone loop kept no log"
  if [[ -n ${ZINDLE_GIT:-} && $ZINDLE_GIT != *NOTFOUND ]]; then
    # git gc reads the time zone from several processes while they allocate.
    CASE=git case_prepare "$work"
    sed -i 's/^git log .*//; s/^git rev-list .*//; s/^git diff .*//; s/^git grep .*//' \
      "$work/git-script.sh"
    timeout 300 env -u TZ "$ZINDLE_RUN" --method "$METHOD" --log-dir "$work/logs" \
      --report "$work/reports/git.txt" -- bash "$work/git-script.sh" "$work/repo" \
      > "$work/git.out" 2> "$work/git.err" || fail "git gc with the log: exit status $?"
    grep -q "^Process " "$work/reports/git.txt" || fail "git gc with the log: no report"
  fi
  exit $((failures > 0))
fi

if [[ $CASE == modules ]]; then
  # 130 copies of one shared object, each a module of its own: more than there are contexts.
  mkdir -p "$work/modules"
  for i in $(seq -f %03g 1 130); do
    cp "$CASE_BIN_DIR/libzindle_preload_module.so" "$work/modules/libmod_$i.so"
  done
  "$ZINDLE_RUN" --method "$METHOD" --report "$work/reports/root.txt" -- \
    "$CASE_BIN_DIR/zindle_preload_modules" "$work"/modules/libmod_*.so > "$work/pre.out" \
    2> "$work/pre.err" || fail "exit status $?: $(cat "$work/pre.err")"
  grep -qx "130 modules loaded" "$work/pre.out" || fail "modules: $(cat "$work/pre.out")"
  report=$work/reports/root.txt
  grep -q "^libmod_001.so " "$report" || fail "the first module has no context of its own"
  grep -q "^(other modules) " "$report" || fail "no shared context for the modules past the last"
  grep -q "^libmod_129.so " "$report" && fail "the last module has a context of its own"
  check_reports "$report"
  exit $((failures > 0))
fi

case_prepare "$work/plain"
case_prepare "$work/pre"
case_command "$work/plain"
(cd "$work/plain" && "${CASE_COMMAND[@]}") > "$work/plain.out" 2> "$work/plain.err"
plain_status=$?
case_command "$work/pre"
(cd "$work/pre" && "$ZINDLE_RUN" --method "$METHOD" --report "$work/reports/root.txt" \
  -- "${CASE_COMMAND[@]}") > "$work/pre.out" 2> "$work/pre.err"
pre_status=$?

[[ $plain_status == "$pre_status" ]] || fail "exit status $pre_status, without the preload $plain_status"
if ! diff <(case_result "$work/plain.out") <(case_result "$work/pre.out") >&2; then
  fail "results differ"
fi
check_reports "$work/reports/root.txt" "$work"/state/zindle/runs/*/*.report

# The log writes and flushes a line per block, so the whole runs go without it; a short
# run of the same program keeps one, for its leaks by module.
rm -f "$work/reports/root.txt"
case $CASE in
  sqlite) short=(sqlite3 :memory: "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2); SELECT sum(a) FROM t;") ;;
  git) short=(git --version) ;;
  python) short=(/usr/bin/python3 -c "import json; print(json.dumps([1, 2]))") ;;
  *) short=() ;;
esac
if [[ ${#short[@]} -gt 0 ]]; then
  "$ZINDLE_RUN" --method "$METHOD" --log-dir "$work/logs" --report "$work/reports/root.txt" \
    -- "${short[@]}" > "$work/short.out" 2>&1 || fail "the short logged run"
  log=$(root_log "$work/reports/root.txt")
  if [[ -n $log ]]; then check_leaks_by_module "$log"; else fail "no log of the short run"; fi
fi
if [[ $failures -gt 0 ]]; then
  echo "--- stderr under the preload:" >&2
  tail -20 "$work/pre.err" >&2
fi
exit $((failures > 0))
