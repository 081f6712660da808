#!/bin/sh
# Installs what tazzle's build and tests need on a Debian 12 machine (as root).
set -eu
export DEBIAN_FRONTEND=noninteractive
need=""
for package in cmake ninja-build g++ libgtest-dev ntfs-3g sleuthkit fdisk attr python3 groff-base man-db dpkg-dev clang libclang-rt-14-dev wimtools; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || need="$need $package"
done
if [ -n "$need" ]; then
  apt-get update -qq
  apt-get install -y -qq $need >/dev/null
fi
