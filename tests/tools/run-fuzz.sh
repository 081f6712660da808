#!/bin/sh
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer with the
# address and undefined-behaviour sanitizers) and runs every target for a
# bounded time, all at once, each on a scratch copy of its seed corpus and
# its saved findings.
#
#   tests/tools/run-fuzz.sh [SECONDS]     SECONDS per target, 60 by default
#
# Prints the executions of each target. Fails when a target finds a crash,
# a leak, a timeout (a unit running over 10 s) or runs out of memory; the
# input that did it is kept in BUILD/fuzz-findings/ (BUILD is build-fuzz,
# or TAZZLE_FUZZ_BUILD). Keep each finding as a regression case in
# tests/fuzz/regressions/<target>/, where every build replays it.
set -eu
seconds=${1:-60}
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TAZZLE_FUZZ_BUILD:-$top/build-fuzz}
targets="record attribute run_list listing recovery lznt1 search xpress_huffman lzx"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAZZLE_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAZZLE_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  >/dev/null
cmake --build "$build" --target tazzle_fuzzers

findings=$build/fuzz-findings
mkdir -p "$findings"
# Scratch space for the corpora and the recovery target's output, in memory
# where the machine has /dev/shm; all of it goes at the end.
scratch=${TMPDIR:-/tmp}
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then
  scratch=/dev/shm
fi
work=$(mktemp -d "$scratch/tazzle-fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

max_len() {
  case $1 in
    run_list) echo 1024 ;;
    record | attribute) echo 8192 ;;
    lznt1) echo 65537 ;;
    xpress_huffman) echo 131074 ;;
    lzx) echo 65538 ;;
    search) echo 262144 ;;
    *) echo 32768 ;;
  esac
}

for target in $targets; do
  mkdir -p "$work/$target"
  saved="$top/tests/fuzz/corpus/$target"
  if [ -d "$top/tests/fuzz/regressions/$target" ]; then
    saved="$saved $top/tests/fuzz/regressions/$target"
  fi
  # shellcheck disable=SC2086 # $saved is a list of directories
  (cd "$work" && TMPDIR="$work" "$build/tests/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 \
    -max_len="$(max_len "$target")" -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$work/$target" $saved >"$work/$target.log" 2>&1; echo $? >"$work/$target.status") &
done
wait

failed=0
for target in $targets; do
  status=$(cat "$work/$target.status")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  echo "$target: ${executions:-0} executions in $seconds s, exit $status"
  if [ "$status" != 0 ]; then
    failed=1
    echo "---- $target log (end)"
    tail -n 60 "$work/$target.log"
  fi
done
if [ "$failed" != 0 ]; then
  echo "run-fuzz: findings kept in $findings"
fi
exit $failed
