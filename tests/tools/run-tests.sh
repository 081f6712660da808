#!/bin/sh
# Installs what the tests need, builds tazzle for Linux and for 32-bit Windows,
# and runs every test: the Linux build's suites and the Windows build under
# Wine against it, then the same suites on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, then every fuzz target for a bounded time.
#
#   tests/tools/run-tests.sh [FUZZ_SECONDS]     60 by default
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
fuzz_seconds=${1:-60}
tests/tools/install-deps.sh
tests/tools/setup-wine.sh >/dev/null
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DTAZZLE_WERROR=ON
cmake --build build-win
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAZZLE_WERROR=ON -DTAZZLE_EXE="$top/build-win/tazzle.exe"
cmake --build build
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$jobs"
tests/tools/run-sanitizers.sh
tests/tools/run-fuzz.sh "$fuzz_seconds"
