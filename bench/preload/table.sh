#!/usr/bin/env bash
# The preload's table: each real program of tests/preload/cases.sh without the preload and
# under zindle-run in each method, in one run: result (same as without), wall time and peak
# RSS as ratios to the run without, and the blocks handed out off 16-byte alignment (summed
# over every process's report). Then the growth benchmark against the system allocator.
#
# usage: bench/preload/table.sh BUILD_DIR [case...]   (default: python sqlite git containers)
set -uo pipefail
build=$(cd "${1:?build folder}" && pwd)
shift
cases=("$@")
[[ ${#cases[@]} -gt 0 ]] || cases=(python sqlite git containers)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tests/preload/cases.sh
source "$here/../../tests/preload/cases.sh"
CASE_BIN_DIR=$build/bin
run=$build/bin/zindle-run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the command in CASE_COMMAND; sets elapsed (s) and rss (KB, the largest process).
measure() {
  local out=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" "${CASE_COMMAND[@]}" > "$out" 2> "$out.err"
  read -r elapsed rss < <(tail -1 "$work/time")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "| program | method | result | wall time | peak RSS | blocks not aligned to 16 |"
echo "|---|---|---|---|---|---|"
for CASE in "${cases[@]}"; do
  for method in custom private crt; do
    dir=$work/$CASE-$method
    mkdir -p "$dir/plain" "$dir/pre" "$dir/reports"
    case_prepare "$dir/plain"
    case_prepare "$dir/pre"
    case_command "$dir/plain"
    (cd "$dir/plain" && measure "$dir/plain.out")
    read -r plain_time plain_rss < <(tail -1 "$work/time")
    case_command "$dir/pre"
    # The tree's other reports gather in the run's folder under the state folder.
    (cd "$dir/pre" && XDG_STATE_HOME=$dir/state measure "$dir/pre.out" "$run" --method "$method" \
      --report "$dir/reports/root.txt" --)
    read -r pre_time pre_rss < <(tail -1 "$work/time")
    result=same
    diff -q <(case_result "$dir/plain.out") <(case_result "$dir/pre.out") > /dev/null || result=DIFFERENT
    misaligned=$(cat "$dir"/reports/*.txt "$dir"/state/zindle/runs/*/*.report 2>/dev/null |
      awk '/blocks not aligned to 16 bytes/ { sum += $3; n++ } END { printf "%d (%d processes)", sum, n }')
    echo "| $CASE | $method | $result | $(ratio "$pre_time" "$plain_time") ($pre_time s / $plain_time s) | $(ratio "$pre_rss" "$plain_rss") | $misaligned |"
  done
done

echo
cc -O2 -o "$work/grow" "$here/grow.c"
echo "String grown by 1 byte 100,000 times (realloc), ms per string:"
echo "  system allocator: $("$work/grow" | awk '{ print $(NF-3) }')"
for method in custom private crt; do
  echo "  zindle-run --method $method: $("$run" --method "$method" --report none -- "$work/grow" | awk '{ print $(NF-3) }')"
done
