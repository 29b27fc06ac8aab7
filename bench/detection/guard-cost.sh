#!/usr/bin/env bash
# What the default sampling of guarded blocks costs, side by side with sampling off, under
# zindle-run in each method: the 8-thread containers program timed whole (farm-bench, the two
# runs in turn), and pair loops of 64-byte and of 300 KB blocks (a byte written in each page)
# timed inside the process (median of RUNS runs, on and off in turn).
#
# usage: bench/detection/guard-cost.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${2:-7}
run=$build/bin/zindle-run
containers=$build/bin/zindle_preload_containers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -O2 -o "$work/pairs" "$here/pairs.c"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for method in custom private crt; do
  echo "== $method: containers, default sampling (A) against --guard-sample 0 (B)"
  farm-bench -n "$runs" --timeout 600 --vs "$run --method $method --report none --guard-sample 0 -- $containers" \
    -- "$run" --method "$method" --report none -- "$containers" | grep -E "wall|ratio|A/B" || true
  for shape in "20000000 64" "20000 300000"; do
    read -r count size <<< "$shape"
    on=() off=()
    for ((i = 0; i < runs; ++i)); do
      on+=("$("$run" --method "$method" --report none -- "$work/pairs" $count $size | cut -d' ' -f1)")
      off+=("$("$run" --method "$method" --report none --guard-sample 0 -- "$work/pairs" $count $size |
        cut -d' ' -f1)")
    done
    printf '== %s: %s-byte pair, ns: sampled %s, off %s (medians of %d)\n' "$method" "$size" \
      "$(printf '%s\n' "${on[@]}" | median)" "$(printf '%s\n' "${off[@]}" | median)" "$runs"
  done
done
