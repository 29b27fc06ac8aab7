#!/usr/bin/env bash
# Large blocks allocated and released over and over, without the preload and under zindle-run
# (custom method), side by side in one run: the C program bigblocks.c (300 KB, 20,000 rounds),
# Python's string building (a 290 KB str joined and extended 2,000 times) and zlib's small
# streams (20,000 compressions of short records, each stream's buffers allocated and
# released). Each figure is the program's own timing of its loop, the median of RUNS runs;
# zindle-run runs with its default quarantine and with --quarantine 0, which shows what the
# allocator itself costs (the quarantine fills and checks every block it holds).
#
# usage: bench/preload/large-blocks.sh BUILD_DIR [RUNS]   (default 5)
set -uo pipefail
build=$(cd "${1:?build folder}" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
run=$build/bin/zindle-run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/bigblocks" "$here/bigblocks.c"

cat > "$work/strings.py" <<'PY'
import time
pieces = ["word%d " % i for i in range(40000)]
start = time.perf_counter()
total = 0
for i in range(2000):
    s = "".join(pieces)
    s += "!"
    total += len(s)
print("%.4f s" % (time.perf_counter() - start))
PY
cat > "$work/zlib.py" <<'PY'
import time, zlib
records = [("record %d " % i * 20).encode() for i in range(20000)]
start = time.perf_counter()
total = sum(len(zlib.compress(r)) for r in records)
print("%.4f s" % (time.perf_counter() - start))
PY

# The median of the first number each run prints.
median() {
  local i
  for ((i = 0; i < runs; i++)); do "$@" 2>/dev/null | grep -oE '[0-9]+\.[0-9]+' | head -1; done |
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "| workload | unit | system allocator | zindle-run | ratio | zindle-run --quarantine 0 | ratio |"
echo "|---|---|---|---|---|---|---|"
row() {
  local name=$1 unit=$2
  shift 2
  local plain pre bare
  plain=$(median "$@")
  pre=$(median "$run" --report none -- "$@")
  bare=$(median "$run" --report none --quarantine 0 -- "$@")
  echo "| $name | $unit | $plain | $pre | $(ratio "$pre" "$plain") | $bare | $(ratio "$bare" "$plain") |"
}
row "300 KB block, allocated, filled, released" "us per round" "$work/bigblocks"
if command -v python3 > /dev/null; then
  row "Python string building" "s" python3 "$work/strings.py"
  row "zlib small streams (Python)" "s" python3 "$work/zlib.py"
fi
