#!/usr/bin/env bash
# What the preload's debugging features cost: each real program of tests/preload/cases.sh on
# the system allocator, under zindle-run in each method with the defaults, in the custom
# method with each feature turned down (--quarantine 0, --stack-depth 1, both, and the
# sampled guarded blocks off) or up (--leaks), and under valgrind's memcheck and heaptrack
# for comparison. Every row is run
# RUNS times, the rows taking turns so that a change in the machine's load touches them all;
# the table gives the median wall time, CPU time (user and system, steadier than wall time on
# a shared machine) and peak RSS, each with its ratio to the system allocator's median.
#
# usage: bench/preload/debug-table.sh BUILD_DIR [case...]   (default: containers python)
#   RUNS=N        runs per row (default 5)
#   TOOLS=0       leaves out valgrind and heaptrack (memcheck takes minutes on python)
set -uo pipefail
build=$(cd "${1:?build folder}" && pwd)
shift
cases=("$@")
[[ ${#cases[@]} -gt 0 ]] || cases=(containers python)
runs=${RUNS:-5}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tests/preload/cases.sh
source "$here/../../tests/preload/cases.sh"
CASE_BIN_DIR=$build/bin
run=$build/bin/zindle-run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each row: its label, then the words put before the program ("" for none).
rows=(
  "glibc|"
  "custom, defaults|$run --method custom --report none --"
  "private, defaults|$run --method private --report none --"
  "crt, defaults|$run --method crt --report none --"
  "custom --quarantine 0|$run --method custom --report none --quarantine 0 --"
  "custom --stack-depth 1|$run --method custom --report none --stack-depth 1 --"
  "custom --quarantine 0 --stack-depth 1|$run --method custom --report none --quarantine 0 --stack-depth 1 --"
  "custom --leaks|$run --method custom --report none --leaks --"
  "custom --guard-sample 0|$run --method custom --report none --guard-sample 0 --"
)
if [[ ${TOOLS:-1} != 0 ]]; then
  command -v valgrind > /dev/null &&
    rows+=("valgrind memcheck|valgrind -q --tool=memcheck --leak-check=full --trace-children=yes")
  command -v heaptrack > /dev/null && rows+=("heaptrack|heaptrack -o $work/heaptrack.out")
fi

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

for CASE in "${cases[@]}"; do
  mkdir -p "$work/$CASE"
  case_prepare "$work/$CASE"
  case_command "$work/$CASE"
  for ((round = 1; round <= runs; ++round)); do
    for index in "${!rows[@]}"; do
      read -r -a before <<< "${rows[$index]#*|}"
      rm -f "$work"/heaptrack.out*
      (cd "$work/$CASE" && /usr/bin/time -f "%e %U %S %M" -o "$work/time" "${before[@]}" \
        "${CASE_COMMAND[@]}" > "$work/out" 2> "$work/err")
      tail -1 "$work/time" >> "$work/$CASE.$index"
    done
  done
  echo "$CASE: medians of $runs runs, and their ratios to glibc's (load $(cut -d' ' -f1 /proc/loadavg))"
  echo
  echo "| run | wall time | ratio | CPU time | ratio | peak RSS | ratio |"
  echo "|---|---|---|---|---|---|---|"
  # Columns of a row's file: wall, CPU (user + system), peak RSS in KB.
  column() { awk -v c="$1" '{ v[1] = $1; v[2] = $2 + $3; v[3] = $4; print v[c] }' "$2" | median; }
  base_wall=$(column 1 "$work/$CASE.0")
  base_cpu=$(column 2 "$work/$CASE.0")
  base_rss=$(column 3 "$work/$CASE.0")
  for index in "${!rows[@]}"; do
    awk -v label="${rows[$index]%%|*}" -v w="$(column 1 "$work/$CASE.$index")" \
      -v c="$(column 2 "$work/$CASE.$index")" -v m="$(column 3 "$work/$CASE.$index")" \
      -v bw="$base_wall" -v bc="$base_cpu" -v bm="$base_rss" \
      'function r(a, b) { return b > 0 ? a / b : 0 }
       BEGIN { printf "| %s | %.2f s | %.2fx | %.2f s | %.2fx | %.0f MB | %.2fx |\n",
               label, w, r(w, bw), c, r(c, bc), m / 1024, r(m, bm) }'
  done
  echo
done
