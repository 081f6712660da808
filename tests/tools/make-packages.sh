#!/bin/sh
# Builds both release packages from the top of a clone, on Debian 12 as root:
#
#   tests/tools/make-packages.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]]
#
# the Debian package (tazzle_<version>_<arch>.deb) from a release build in
# LINUX_BUILD_DIR (default build-release), and the Windows zip
# (tazzle-<version>-win32.zip: tazzle.exe and README.txt) from the mingw-w64
# cross build in WINDOWS_BUILD_DIR (default build-win). Installs the
# compilers and dpkg-dev when they are missing. Prints the two paths last.
set -eu

top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
linux=${1:-build-release}
windows=${2:-build-win}

need=""
for package in cmake ninja-build g++ dpkg-dev g++-mingw-w64-i686; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || need="$need $package"
done
if [ -n "$need" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $need >/dev/null
fi

cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAZZLE_TESTS=OFF >/dev/null
cmake --build "$linux" --target tazzle
(cd "$linux" && cpack -G DEB)

cmake -S . -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
cmake --build "$windows" --target tazzle
(cd "$windows" && cpack -G ZIP)

echo
ls -1 "$(cd "$linux" && pwd)"/tazzle_*.deb "$(cd "$windows" && pwd)"/tazzle-*-win32.zip
