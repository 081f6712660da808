#!/bin/sh
# Installs the 32-bit Windows toolchain and Wine on a Debian 12 machine and
# prepares a Wine prefix for the Windows build's tests.  Run as root.
#
#   sh tests/tools/setup-wine.sh [PREFIX]
#
# PREFIX defaults to $WINEPREFIX, else /root/.wine-tazzle.  The Wine tests make
# a fresh prefix of their own for every run (a copy of this one), so this one
# only needs to exist and to have been booted once.
set -eu

prefix=${1:-${WINEPREFIX:-/root/.wine-tazzle}}

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update
apt-get install -y --no-install-recommends \
  wine wine32 g++-mingw-w64-i686 binutils-mingw-w64-i686 \
  ntfs-3g sleuthkit fdisk cmake ninja-build g++ libgtest-dev

# Wine 8 on Debian installs the loader as /usr/lib/wine/wine; make sure plain
# "wine" is on the path as well.
if ! command -v wine >/dev/null 2>&1 && [ -x /usr/lib/wine/wine ]; then
  ln -sf /usr/lib/wine/wine /usr/local/bin/wine
fi

export WINEDEBUG=-all
export WINEARCH=win32
export WINEPREFIX="$prefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
wineboot -i
wineserver -w
echo "Wine prefix ready: $WINEPREFIX ($(wine --version))"
