#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address sanitizer, the core instrumented for coverage)
# and runs each for a bounded time from its committed seed corpus, in parallel, printing the
# executions of each. ZINDLE_FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
seconds=${ZINDLE_FUZZ_SECONDS:-60}
targets=(pool_manager settings_file log_text)

# libFuzzer comes with clang's run-time, a package of its own on newer systems.
runtime_dir=$(clang --print-runtime-dir 2>/dev/null || true)
if ! compgen -G "$runtime_dir/libclang_rt.fuzzer*.a" >/dev/null; then
  echo "run-fuzzers: clang's fuzzer run-time is missing; scripts/install-dependencies.sh test" \
    "installs it" >&2
  exit 1
fi

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINDLE_WERROR=ON \
  -DZINDLE_BUILD_FUZZERS=ON -DZINDLE_SANITIZER=address -DZINDLE_BUILD_VIEWER=OFF \
  -DZINDLE_BUILD_TOOLS=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${targets[@]/#/zindle_fuzz_}"

# The targets share the cores; new inputs go to a scratch corpus, not the committed seeds.
per_target=$(( jobs / ${#targets[@]} ))
(( per_target >= 1 )) || per_target=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  build-fuzz/bin/zindle_fuzz_"$target" -max_total_time="$seconds" -print_final_stats=1 \
    -timeout=20 -rss_limit_mb=4096 -fork="$per_target" -ignore_crashes=0 \
    -artifact_prefix="$work/$target-" "$work/$target" "tests/fuzz/corpus/$target" \
    >"$work/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    echo "== ${targets[$i]}: FAILED"
    tail -40 "$work/${targets[$i]}.log"
  fi
done
# Fork mode prints "#N: cov: ..." as it goes; the last such line holds the total.
for target in "${targets[@]}"; do
  executions=$(grep -o -E '^#[0-9]+' "$work/$target.log" | tr -d '#' | sort -n | tail -1 || true)
  echo "== $target: ${executions:-0} executions in ${seconds}s"
done
exit "$status"
