#!/bin/sh
# Installs what the Windows build and its tests under Wine need on a Debian 12
# machine. As root:
#
#   tests/tools/setup-wine.sh
#
# It makes and boots no Wine prefix and touches none that exists: the Wine
# tests boot a template prefix of their own in the build directory and give
# every test a fresh prefix made from it.
set -eu

# The 32-bit Wine (wine32) comes from the i386 architecture.
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  updated=no
fi
need=""
# gcc-multilib builds the failing-read shim for Wine's 32-bit process.
for package in wine wine32:i386 g++-mingw-w64-i686 binutils-mingw-w64-i686 ntfs-3g fdisk attr \
  bsdutils gcc-multilib; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
    need="$need $package"
done
if [ -n "$need" ] || [ "${updated:-yes}" = no ]; then
  apt-get update -qq
  # shellcheck disable=SC2086
  [ -z "$need" ] || apt-get install -y -qq --no-install-recommends $need >/dev/null
fi

echo "Wine ready: $(wine --version)"
