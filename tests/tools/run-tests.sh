#!/bin/sh
# Installs what the tests need, builds tazzle and runs every test.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
tests/tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$jobs"
