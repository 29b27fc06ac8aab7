#!/usr/bin/env bash
# The memory log's cost under zindle-run: lines a second from one thread, and three real
# programs' wall times with --log beside the same run without it, each in a folder on disk
# and in a memory-backed one (where no flush waits for the disk).
#
# usage: bench/preload/log-rate.sh BIN_DIR [zindle-run options...]
#   BIN_DIR holds zindle-run and the preload; the options go to every logged run (for
#   example --log-sync line). DISK_DIR and MEMORY_DIR choose the two folders.
set -uo pipefail
bin=$(cd "${1:?folder of zindle-run}" && pwd)
shift
options=("$@")
here=$(cd "$(dirname "$0")" && pwd)
disk=${DISK_DIR:-$HOME}
memory=${MEMORY_DIR:-/dev/shm}
limit=${LIMIT:-300}
work=$(mktemp -d)
trap 'rm -rf "$work" "$disk"/zindle-log-rate.* "$memory"/zindle-log-rate.*' EXIT
cc -O2 -o "$work/loglines" "$here/loglines.c"

seconds() { /usr/bin/time -f "%e" -o "$work/time" timeout "$limit" "$@" > /dev/null 2>&1; local s=$?
  if [[ $s == 124 ]]; then echo ">$limit"; else tail -1 "$work/time"; fi; }
lines() { cat "$1"/ZindleLog_*.txt 2>/dev/null | wc -l; }

echo "Lines a second from one thread (malloc and free of small blocks):"
for place in "$disk" "$memory"; do
  logs=$(mktemp -d "$place/zindle-log-rate.XXXXXX")
  cycles=${CYCLES:-200000}
  elapsed=$(seconds "$bin/zindle-run" --log-dir "$logs" "${options[@]}" --report none -- "$work/loglines" "$cycles")
  count=$(lines "$logs")
  awk -v p="$place" -v n="$count" -v t="$elapsed" \
    'BEGIN { printf "  %-12s %9d lines in %6s s: %10.0f lines/s\n", p, n, t, (t > 0 ? n / t : 0) }'
done

# Python building a string, a sqlite3 job, gcc compiling a file.
cat > "$work/build.py" <<'PY'
import json
items = [{"id": i, "name": "item-%d" % i, "tags": ["a", "b", str(i)]} for i in range(20000)]
text = json.dumps(items)
print(len(text))
PY
{
  echo "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, n INTEGER);"
  echo "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ${ROWS:-50000})"
  echo "INSERT INTO t SELECT i, printf('row-%08d', i), i % 101 FROM c;"
  echo "CREATE INDEX t_n ON t(n);"
  echo "SELECT n, count(*), min(name) FROM t GROUP BY n ORDER BY n LIMIT 3;"
} > "$work/job.sql"
cp "$here/loglines.c" "$work/compile.c"
programs=(python sqlite gcc)
command_of() {
  case $1 in
    python) cmd=(/usr/bin/python3 "$work/build.py") ;;
    sqlite) cmd=(sh -c 'rm -f "$1" && exec sqlite3 "$1" < "$2"' sh "$work/db.sqlite" "$work/job.sql") ;;
    gcc) cmd=(gcc -O2 -c "$work/compile.c" -o "$work/compile.o") ;;
  esac
}
echo
echo "| program | without | --log on disk | ratio | --log in memory | ratio |"
echo "|---|---|---|---|---|---|"
for program in "${programs[@]}"; do
  command_of "$program"
  plain=$(seconds "${cmd[@]}")
  row="| $program | $plain s"
  for place in "$disk" "$memory"; do
    logs=$(mktemp -d "$place/zindle-log-rate.XXXXXX")
    logged=$(seconds "$bin/zindle-run" --log-dir "$logs" "${options[@]}" --report none -- "${cmd[@]}")
    ratio=$(awk -v a="$logged" -v b="$plain" 'BEGIN { if (a ~ />/ || b <= 0) print "-"; else printf "%.1fx", a / b }')
    row+=" | $logged s ($(lines "$logs") lines) | $ratio"
    rm -rf "$logs"
  done
  echo "$row |"
done
