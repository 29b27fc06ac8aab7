# The real programs the preload is tried on, shared by the tests (run-case.sh) and the
# benchmark table (bench/preload/table.sh). Sourced; defines, for a case name:
#   case_prepare WORK     makes the case's input in the folder WORK
#   case_command WORK     fills the array CASE_COMMAND with the program and its arguments
#   case_result FILE      prints the part of the output that must be the same with and
#                         without the preload
# CASE_BIN_DIR names the folder of the test programs built with the project.

# Python's own regression tests: a named list, test_ctypes among them.
PYTHON_TEST_MODULES=(test_ctypes test_list test_dict test_set test_tuple test_bytes
  test_json test_re test_zlib test_hashlib test_threading test_collections test_itertools
  test_functools test_math test_struct test_array test_pickle test_datetime test_deque
  test_heapq test_bisect test_enum test_tempfile test_subprocess test_memoryview
  test_unicodedata test_float test_long test_string)

case_prepare() {
  local work=$1
  case $CASE in
    sqlite)
      {
        echo "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, price REAL);"
        echo "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)"
        echo "INSERT INTO item SELECT i, printf('item-%06d', i),"
        echo "  i % 97, (i * 37 % 1000) / 10.0 FROM n;"
        echo "CREATE INDEX item_grp ON item(grp);"
        echo "CREATE TABLE tag(item INTEGER, tag TEXT);"
        echo "INSERT INTO tag SELECT id, 'tag' || (id % 13) FROM item WHERE id % 3 = 0;"
        echo "SELECT grp, count(*), round(sum(price), 1), min(name), max(name) FROM item"
        echo "  GROUP BY grp ORDER BY grp;"
        echo "SELECT t.tag, count(*), round(avg(i.price), 2) FROM tag t JOIN item i ON i.id = t.item"
        echo "  GROUP BY t.tag ORDER BY t.tag;"
        echo "UPDATE item SET name = name || '-x' WHERE id % 7 = 0;"
        echo "DELETE FROM item WHERE id % 11 = 0;"
        echo "VACUUM;"
        echo "SELECT count(*), sum(length(name)) FROM item;"
        echo "PRAGMA integrity_check;"
      } > "$work/script.sql"
      ;;
    git)
      cat > "$work/git-script.sh" <<'SCRIPT'
set -e
repo=$1
export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=tester@example.invalid
export GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=tester@example.invalid
export GIT_CONFIG_NOSYSTEM=1 HOME=$repo/..
rm -rf "$repo"
git init -q -b main "$repo"
cd "$repo"
for commit in $(seq 1 30); do
  export GIT_AUTHOR_DATE="2024-01-01T00:00:$((commit % 60))Z" GIT_COMMITTER_DATE="2024-01-01T00:00:$((commit % 60))Z"
  mkdir -p "dir$((commit % 5))"
  for file in $(seq 1 10); do
    seq $commit $((commit * file + 200)) > "dir$((commit % 5))/file$file.txt"
  done
  git add -A
  git commit -q -m "commit $commit"
  [ $commit = 15 ] && git branch side
done
git checkout -q side
echo side > side.txt && git add side.txt && git commit -q -m "side work"
git checkout -q main
git merge -q --no-edit side
git gc -q
git log --format='%H %s' | head -40
git rev-list --count HEAD
git diff --stat HEAD~10 HEAD | tail -1
git grep -c 250 HEAD -- dir1 | head -5
git fsck --no-progress 2>&1
SCRIPT
      ;;
  esac
}

case_command() {
  local work=$1
  case $CASE in
    python) CASE_COMMAND=(/usr/bin/python3 -m test -j4 "${PYTHON_TEST_MODULES[@]}") ;;
    sqlite) CASE_COMMAND=(sh -c 'rm -f "$1" && exec sqlite3 "$1" < "$2"' sh "$work/db.sqlite"
                          "$work/script.sql") ;;
    git) CASE_COMMAND=(bash "$work/git-script.sh" "$work/repo") ;;
    containers) CASE_COMMAND=("$CASE_BIN_DIR/zindle_preload_containers") ;;
    *) echo "unknown case $CASE" >&2; return 1 ;;
  esac
}

case_result() {
  case $CASE in
    # Python's runner prints durations and its order of finishing; the verdict is what counts.
    python) grep -E '^(Tests result:|[0-9]+ tests? (OK|failed|skipped)|    test_)' "$1" | sort ;;
    *) cat "$1" ;;
  esac
}
