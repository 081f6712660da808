#!/bin/sh
# Builds tazzle and every test with AddressSanitizer and
# UndefinedBehaviorSanitizer (a Debug build, every finding fatal) and runs
# the whole suite on it: unit, end-to-end, robustness, acceptance, and the
# Windows build under Wine against this Linux build.
#
#   tests/tools/run-sanitizers.sh [CTEST_ARGUMENTS...]
#
# The build goes to build-asan (or TAZZLE_ASAN_BUILD). The Windows build is
# taken from build-win, made there first when it is missing (TAZZLE_EXE
# names another). The Wine prefix template and the acceptance volumes are
# shared with the main build, in build/test-cache (or TAZZLE_TEST_CACHE).
# Expects the test tools installed (tests/tools/install-deps.sh).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TAZZLE_ASAN_BUILD:-$top/build-asan}
exe=${TAZZLE_EXE:-$top/build-win/tazzle.exe}
cache=${TAZZLE_TEST_CACHE:-$top/build/test-cache}
cd "$top"

if [ ! -f "$exe" ]; then
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DTAZZLE_WERROR=ON >/dev/null
  cmake --build build-win
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAZZLE_WERROR=ON -DTAZZLE_EXE="$exe" \
  -DTAZZLE_TEST_CACHE="$cache" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  >/dev/null
cmake --build "$build"

# Leaks count as findings; a report names its stack.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS UBSAN_OPTIONS
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
