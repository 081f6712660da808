#!/bin/sh
# A whole recovery, start to end, on a disk image made here:
#
#   tests/tools/demo.sh [--tazzle PATH] [--keep]
#
# 1. builds tazzle (into build-demo/ at the top of the tree), unless --tazzle
#    names a binary to use;
# 2. writes a small tree of files (text, binary, nested directories, names
#    outside ASCII) with known modification times;
# 3. makes a disk image with a DOS partition table (sfdisk), formats its one
#    partition as NTFS (mkntfs) and copies the tree onto it (ntfs-3g);
# 4. lists the disk and notes the numbers, then damages the volume: its boot
#    sector and the backup of it in the partition's last sector, the MFT's
#    own record (record 0) and the first record of $MFTMirr, so no tool that
#    trusts the file system can read it any more;
# 5. lists the damaged disk beside the numbers noted, recovers with those
#    numbers and compares every file with the tree it came from: content
#    (SHA-256) and modification time.
#
# Exits with 0 when every file came back exact. Run it as root on Debian 12:
# it installs what it needs (ntfs-3g, fdisk, cmake, ninja-build, g++) when
# they are missing, and mounts the new volume through FUSE to fill it.
# --keep leaves the image, the source tree, the recovered tree and the log
# in the work directory that it names at the end.
set -eu

top=$(cd "$(dirname "$0")/../.." && pwd)
tazzle=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --tazzle) tazzle=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--tazzle PATH] [--keep]" >&2; exit 2 ;;
  esac
done

say() { printf '\n== %s\n' "$*"; }

# ---- What the demo needs --------------------------------------------------

need=""
packages="ntfs-3g fdisk"
[ -n "$tazzle" ] || packages="$packages cmake ninja-build g++"
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || need="$need $package"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "demo: needs$need; run it as root, or install them first" >&2
    exit 1
  fi
  say "Installing$need"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $need >/dev/null
fi
if [ ! -e /dev/fuse ]; then
  echo "demo: /dev/fuse is missing; ntfs-3g needs FUSE to fill the volume (modprobe fuse)" >&2
  exit 1
fi

if [ -z "$tazzle" ]; then
  say "Building tazzle"
  cmake -S "$top" -B "$top/build-demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAZZLE_TESTS=OFF >/dev/null
  cmake --build "$top/build-demo" --target tazzle
  tazzle="$top/build-demo/tazzle"
fi
case "$tazzle" in
  /*) ;;
  *) tazzle="$(pwd)/$tazzle" ;;
esac
[ -x "$tazzle" ] || { echo "demo: no tazzle at $tazzle" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tazzle-demo.XXXXXX")
mounted=""
finish() {
  if [ -n "$mounted" ]; then
    umount "$mounted" 2>/dev/null || true
  fi
  if [ "$keep" = 1 ]; then
    echo "demo: the work directory stays: $work"
  else
    rm -rf "$work"
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM

# ---- The tree -------------------------------------------------------------

say "Writing the source tree"
source="$work/source"
mkdir -p "$source"
(
  cd "$source"
  mkdir -p notes projects/2023/report projects/2024 photos/holiday deep/a/b/c/d/e \
    "$(printf 'caf\303\251')" "$(printf '\320\276\321\202\321\207\321\221\321\202')"
  printf 'Shopping: bread, milk, tea.\n' >notes/list.txt
  printf 'short\n' >notes/tiny.txt
  : >notes/empty.txt
  i=0
  while [ $i -lt 200 ]; do
    echo "line $i of a text file that is long enough to leave the MFT record"
    i=$((i + 1))
  done >notes/long.txt
  for year in 2023 2024; do
    for month in 01 02 03 04 05 06; do
      printf 'Report %s-%s\ntotal %s\n' "$year" "$month" "$year$month" >"projects/$year/$month.csv"
    done
  done
  head -c 180000 /dev/urandom >projects/2023/report/draft.bin
  head -c 4096 /dev/urandom >projects/2023/report/one-cluster.bin
  head -c 4097 /dev/urandom >projects/2023/report/one-cluster-and-a-byte.bin
  head -c 700 /dev/urandom >projects/2024/small.bin
  for n in 1 2 3 4 5 6 7 8; do
    head -c $((n * 37000)) /dev/urandom >"photos/holiday/IMG_000$n.jpg"
  done
  head -c 1200000 /dev/urandom >photos/video.mp4
  printf 'at the bottom\n' >deep/a/b/c/d/e/bottom.txt
  printf 'espresso\n' >"$(printf 'caf\303\251')/men\303\274.txt"
  printf 'report\n' >"$(printf '\320\276\321\202\321\207\321\221\321\202')/$(printf '\320\263\320\276\320\264.txt')"
  printf 'spaces and (brackets)\n' >"notes/a name with spaces (1).txt"
  printf 'CJK\n' >"$(printf '\346\227\245\346\234\254\350\252\236.txt')"
)
# Distinct whole-second times, one hour and a bit apart, from 2019 on.
stamp=1546300800
find "$source" -type f | sort | while IFS= read -r file; do
  stamp=$((stamp + 3607))
  touch -m -d "@$stamp" "$file"
done
files=$(find "$source" -type f | wc -l)
echo "$files files in $(find "$source" -mindepth 1 -type d | wc -l) directories"

# ---- The disk -------------------------------------------------------------

say "Making a 48 MiB disk: DOS partition table, one NTFS partition"
disk="$work/disk.img"
volume="$work/volume.img"
first=2048
sectors=$((46 * 2048))
truncate -s 48M "$disk"
printf 'label: dos\nunit: sectors\n\nstart=%d, size=%d, type=7\n' $first $sectors |
  sfdisk -q "$disk"
truncate -s $((sectors * 512)) "$volume"
if ! mkntfs -F -q -Q -L demo -s 512 -p $first -H 255 -S 63 "$volume" >"$work/mkntfs.txt" 2>&1; then
  cat "$work/mkntfs.txt" >&2
  exit 1
fi
mkdir "$work/mnt"
ntfs-3g "$volume" "$work/mnt"
mounted="$work/mnt"
cp -r --preserve=timestamps "$source/." "$work/mnt/"
umount "$work/mnt"
mounted=""
dd if="$volume" of="$disk" bs=1M seek=1 conv=notrunc status=none
rm "$volume"

export TAZZLE_DRIVES="$disk"
"$tazzle" >"$work/listing-pristine.txt" || true
# The row under "Drive: 0": start, end, cluster size, MFT offset.
row=$(sed -n '/^Drive: 0$/{n;p;}' "$work/listing-pristine.txt")
# shellcheck disable=SC2086
set -- $row
if [ $# -ne 4 ]; then
  echo "demo: the listing of the new disk shows no NTFS row:" >&2
  cat "$work/listing-pristine.txt" >&2
  exit 1
fi
start=$1 end=$2 cluster=$3 mft=$4
echo "tazzle lists drive 0 (the image, through TAZZLE_DRIVES):"
sed 's/^/  | /' "$work/listing-pristine.txt"
echo "Noted: start $start, end $end, cluster $cluster, MFT offset $mft"

# ---- The damage -----------------------------------------------------------

say "Damaging the volume"
# Reads an unsigned little-endian number of $2 bytes at byte $1 of the disk.
number_at() { od -An -t "u$2" -j "$1" -N "$2" "$disk" | tr -d ' '; }
mirror_cluster=$(number_at $((start * 512 + 0x38)) 8)
zero() {
  dd if=/dev/zero of="$disk" bs=512 seek="$1" count="$2" conv=notrunc status=none
  echo "  zeroed sectors $1 to $(($1 + $2 - 1)): $3"
}
zero "$start" 1 "the boot sector"
zero $((end - 1)) 1 "the backup boot sector, the partition's last sector"
zero $((start + mft)) 2 "record 0, the MFT's own record"
zero $((start + mirror_cluster * cluster)) 2 "the first record of \$MFTMirr"
dd if="$disk" of="$work/partition.img" bs=512 skip="$start" count=$((end - start)) status=none
if ntfs-3g -o ro "$work/partition.img" "$work/mnt" >/dev/null 2>&1; then
  mounted="$work/mnt"
  echo "demo: the damaged volume still mounts; the damage did not take" >&2
  exit 1
fi
rm "$work/partition.img"
echo "ntfs-3g can no longer mount it."

say "The listing of the damaged disk, beside the numbers noted"
"$tazzle" >"$work/listing-damaged.txt" || true
printf '%-68s | %s\n' "damaged disk, listed now" "noted before the damage"
printf '%-68s | %s\n' "--------------------------------------------------------------------" \
  "-----------------------"
sed -n '/^Drive: 0$/,$p' "$work/listing-damaged.txt" | while IFS= read -r line; do
  case "$line" in
    "    $start "*) printf '%-68s | %s %s %s %s\n' "$line" "$start" "$end" "$cluster" "$mft" ;;
    *) printf '%-68s |\n' "$line" ;;
  esac
done
echo "The partition table still gives start and end; the cluster size and the MFT"
echo "offset are gone with both boot sectors."

# ---- The search -----------------------------------------------------------

say "Searching the damaged disk for its volumes: tazzle --find 0"
if ! "$tazzle" --find 0 >"$work/find.txt"; then
  echo "demo: tazzle --find found no volume:" >&2
  cat "$work/find.txt" >&2
  exit 1
fi
sed -n '/^Drive: 0$/,$p' "$work/find.txt" | sed 's/^/  | /'
row=$(sed -n '/^Drive: 0$/{n;p;}' "$work/find.txt")
# shellcheck disable=SC2086
set -- $row
if [ "$*" != "$start $end $cluster $mft" ]; then
  echo "demo: --find found $*, not the numbers noted ($start $end $cluster $mft)" >&2
  exit 1
fi
echo "Its row holds the numbers noted before the damage; the recovery takes them from it."
found_start=$1 found_end=$2 found_cluster=$3 found_mft=$4

# ---- The recovery ---------------------------------------------------------

say "Recovering: tazzle 0 $found_start $found_end $found_cluster $found_mft OUTDIR"
out="$work/recovered"
mkdir "$out"
status=0
"$tazzle" 0 "$found_start" "$found_end" "$found_cluster" "$found_mft" "$out" >"$work/log.txt" ||
  status=$?
echo "exit code $status; $(wc -l <"$work/log.txt") log lines, one per sector that began with FILE."
echo "The first lines are the volume's own metadata files, an empty line is a record"
echo "passed over (not in use, the root, \$MFT):"
head -n 12 "$work/log.txt" | sed 's/^/  | /'
echo "  | ..."
echo "and the tree's own entries, a directory's line before those of its entries:"
grep -v '^$' "$work/log.txt" | grep -v '^\\\$' | head -n 12 | sed 's/^/  | /'
echo "  | ..."
if grep -q ' (.*)$' "$work/log.txt"; then
  echo "Lines with a problem behind the name (here metadata files with no data stream):"
  grep ' (.*)$' "$work/log.txt" | sed 's/^/  | /'
fi

# ---- The comparison -------------------------------------------------------

say "Comparing with the source tree"
exact=0
cd "$source"
find . -type f | sort >"$work/files.txt"
while IFS= read -r file; do
  recovered="$out/${file#./}"
  if [ ! -f "$recovered" ]; then
    echo "  missing:  ${file#./}"
  elif [ "$(sha256sum <"$file")" != "$(sha256sum <"$recovered")" ]; then
    echo "  content:  ${file#./}"
  elif [ "$(stat -c %Y "$file")" != "$(stat -c %Y "$recovered")" ]; then
    echo "  time:     ${file#./} ($(stat -c %y "$recovered"), not $(stat -c %y "$file"))"
  else
    exact=$((exact + 1))
  fi
done <"$work/files.txt"
cd "$top"
echo "$exact of $files files came back exact (content and modification time)."
if [ "$status" -ne 0 ] || [ "$exact" -ne "$files" ]; then
  exit 1
fi
