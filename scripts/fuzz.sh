#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs
# each for SECONDS_EACH seconds (default 8: under two minutes for all), starting
# from its seed corpus in fuzz/corpus/<target>/. Any finding (crash, sanitizer
# report, time-out, memory blow-up) fails the run; its input is kept in
# build-fuzz/findings/. New inputs the fuzzer finds go to build-fuzz/corpus/,
# never into the checked-in seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

seconds=${1:-8}
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz: SECONDS_EACH must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

# Absolute paths: the targets work in scratch folders of their own.
build="$PWD/build-fuzz"
seeds="$PWD/fuzz/corpus"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/findings"
targets=(scan spectrum method run_list dose conv_config import details truth report)
failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/findings/$target.log"
  echo "fuzz: $target for ${seconds}s"
  # stdout and stderr of the programs are closed (-close_fd_mask=3): the
  # fuzzer's own report still goes to the log.
  if ! "$build/bin/${target}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
      "$corpus" "$seeds/$target" >"$log" 2>&1; then
    echo "fuzz: $target found a fault; its report is $log:" >&2
    grep -E "ERROR|SUMMARY|Test unit written|runtime error" "$log" | head -20 >&2 || true
    failed+=("$target")
  else
    grep -E "stat::number_of_executed_units" "$log" | sed "s/^/fuzz: $target: /" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
  exit 1
fi
echo "fuzz: ${#targets[@]} passed, 0 failed"
