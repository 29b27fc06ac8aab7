#!/usr/bin/env bash
# Peak resident memory of bench/preload/refill.c (200 MB of 64-byte blocks freed, then 200 MB
# of 1,000-byte blocks) on the system allocator and under zindle-run in each method, with the
# ratio to the system allocator's peak.
#
# usage: bench/preload/refill.sh BUILD_DIR [megabytes]
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
megabytes=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/refill" "$here/refill.c"
peak() { "$@" "$work/refill" "$megabytes" | awk '{ print $(NF-1) }'; }
plain=$(peak)
echo "system allocator: $plain KB"
for method in private custom crt; do
  kb=$(peak "$build/bin/zindle-run" --method "$method" --report none --)
  awk -v m="$method" -v a="$kb" -v b="$plain" 'BEGIN { printf "zindle-run --method %s: %d KB, %.2fx\n", m, a, a / b }'
done
