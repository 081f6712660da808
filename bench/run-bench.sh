#!/bin/sh
# Measures tazzle against the disk and against a peer, side by side in one
# run on this machine, and prints the ratios. Not part of the tests: timings
# on shared machines are noisy.
#
#   bench/run-bench.sh [BUILD_DIR [SIZES [REPEATS [MODES]]]]
#
# SIZES: the file counts of the recovery volumes (default 1000,10000,100000),
# REPEATS: repetitions of each (default 3), MODES: warm, cold or both (default
# warm,cold; cold needs root to drop the page cache). The volumes are built
# once into BUILD_DIR/bench-cache (see bench/make_bench_volume.py).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
sizes=${2:-1000,10000,100000}
repeats=${3:-3}
modes=${4:-warm,cold}
tazzle=$build/tazzle
scan_bench=$build/bench/scan_bench
work=$(mktemp -d /tmp/tazzle-bench-XXXXXX)
# The recoveries of the extra-pass figures write to memory where they can, so
# that the disk's write-back does not drown the pass being measured.
outs=$work
if [ -d /dev/shm ] && [ -w /dev/shm ]; then outs=$(mktemp -d /dev/shm/tazzle-bench-XXXXXX); fi
trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work" "$outs"' EXIT
for tool in dd /usr/bin/time mkntfs ntfs-3g tsk_recover python3 bc; do
  command -v "$tool" >/dev/null || { echo "bench needs $tool (apt-get install time ntfs-3g sleuthkit)"; exit 2; }
done

seconds() { # command...: wall seconds of one run
  start=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }
best_of_3() { # command...: the fastest of three runs, in wall seconds
  best=$(seconds "$@")
  for _ in 1 2; do
    again=$(seconds "$@")
    best=$(echo "if ($again < $best) $again else $best" | bc -l)
  done
  echo "$best"
}
best_of_3_into() { # DIR command...: the fastest of three runs, each into DIR made anew
  dir=$1; shift
  best=999999
  for _ in 1 2 3; do
    rm -rf "$dir"; mkdir -p "$dir"
    again=$(seconds "$@")
    if [ "$(echo "$again < $best" | bc -l)" = 1 ]; then best=$again; fi
  done
  echo "$best"
}

# The recovery volumes, built in the background meanwhile (once: cached).
for files in $(echo "$sizes,10000" | tr , ' ' | sort -un); do
  python3 "$top/bench/make_bench_volume.py" "$build/bench-cache" "$files" >/dev/null &
done

# 1. A 4 GiB image held in the page cache, MFT records in its first MiBs only.
# It has no record 0: the scan is a first pass and the recovery pass.
image=$work/scan.img
truncate -s 4G "$image"
head -c 16M /dev/urandom | dd of="$image" conv=notrunc status=none
printf 'FILE' | dd of="$image" bs=512 seek=100 conv=notrunc status=none
cat "$image" >/dev/null
end=$((4 * 1024 * 1024 * 2))
mkdir -p "$work/out"
dd_time=$(seconds dd if="$image" of=/dev/null bs=1M)
scan_time=$(seconds env TAZZLE_DRIVES="$image" "$tazzle" 0 0 $end 8 16 "$work/out")
echo "scan of 4 GiB without the MFT's map against dd bs=1M: $(ratio "$scan_time" "$dd_time") (scan ${scan_time}s, dd ${dd_time}s; target <= 2.5: two passes)"

# 2. The same scan with a million stored ranges, none covering it, and with
# half of them inside the scanned area, where every one is met.
plain=$("$scan_bench" "$image" $end 0 2>&1 >/dev/null | tail -n 1)
loaded=$("$scan_bench" "$image" $end 1000000 2>&1 >/dev/null | tail -n 1)
inside=$("$scan_bench" "$image" $end 1000000 500000 2>&1 >/dev/null | tail -n 1)
echo "scan with the MFT's map known (one pass) against dd bs=1M: $(ratio "$plain" "$dd_time") (${plain}s; target <= 1.25)"
echo "scan with 1,000,000 stored ranges against none: $(ratio "$loaded" "$plain") (${loaded}s, ${plain}s; target <= 1.5)"
echo "scan with 1,000,000 stored ranges, 500,000 inside the scanned area, against none: $(ratio "$inside" "$plain") (${inside}s; target <= 1.5)"
# What a stored range costs in memory at 10 million, the ranges beyond the
# scanned area stored in scattered order as an aged volume's runs come.
stored=$("$scan_bench" "$image" $end 10000000 500000 scattered 2>&1 >/dev/null | grep '^stored' || true)
echo "10,000,000 stored ranges (500,000 inside, the rest scattered): ${stored#stored 10000000 ranges }"

# 3. Without the MFT's map (record 0 and its mirror gone) a first pass over
# the range indexes the records: the extra pass against dd over the same
# range, on an empty volume and on one of 10,000 files.
extra_pass() { # label image: the runs with and without the map against dd
  label=$1 volume_image=$2
  row=$(TAZZLE_DRIVES="$volume_image" "$tazzle" | sed -n '/^Drive: 0/{n;p;}')
  set -- $row
  sectors=$(($2 - $1))
  python3 "$top/tests/tools/damage_volume.py" "$volume_image" "$work/damaged.img" "$1" "$sectors" boot-mft >/dev/null
  cat "$volume_image" "$work/damaged.img" >/dev/null
  range_dd=$(best_of_3_into "$outs/dd" dd if="$volume_image" of=/dev/null bs=1M count=$((sectors / 2048)))
  with_map=$(best_of_3_into "$outs/o1" env TAZZLE_DRIVES="$volume_image" "$tazzle" 0 "$1" "$2" "$3" "$4" "$outs/o1")
  without_map=$(best_of_3_into "$outs/o2" env TAZZLE_DRIVES="$work/damaged.img" "$tazzle" 0 "$1" "$2" "$3" "$4" "$outs/o2")
  rm -rf "$outs/o1" "$outs/o2"
  echo "$label, $((sectors / 2048)) MiB: with the map $(ratio "$with_map" "$range_dd") x dd, without it $(ratio "$without_map" "$range_dd") x dd, the extra pass $(ratio "$(echo "$without_map - $with_map" | bc -l)" "$range_dd") x dd (dd ${range_dd}s; target for the extra pass <= 1.25)"
  rm -f "$work/damaged.img"
}
empty=$work/empty.img
truncate -s 2G "$empty"
mkntfs -F -q -c 4096 "$empty" >/dev/null 2>&1
extra_pass "empty volume" "$empty"
rm -f "$empty"
wait
volume=$(python3 "$top/bench/make_bench_volume.py" "$build/bench-cache" 10000)/intact.img
extra_pass "volume of 10,000 files" "$volume"

# 4. --find over a 4 GiB image holding that volume (its first sector zeroed)
#    and 16 MiB of random bytes, against dd over the same image.
found=$work/find.img
truncate -s 4G "$found"
head -c 16M /dev/urandom | dd of="$found" conv=notrunc status=none
dd if="$volume" of="$found" bs=1M seek=64 conv=notrunc status=none
dd if=/dev/zero of="$found" bs=512 seek=$((64 * 2048)) count=1 conv=notrunc status=none
cat "$found" >/dev/null
dd_find_time=$(best_of_3 dd if="$found" of=/dev/null bs=1M)
find_time=$(best_of_3 env TAZZLE_DRIVES="$found" "$tazzle" --find 0)
echo "--find over 4 GiB against dd bs=1M: $(ratio "$find_time" "$dd_find_time") (--find ${find_time}s, dd ${dd_find_time}s; target <= 1.1)"
rm -f "$found"

# 5. Peak memory of the 4 GiB scan.
scan_kb=$(env TAZZLE_DRIVES="$image" /usr/bin/time -v "$tazzle" 0 0 $end 8 16 "$work/out" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p')
echo "peak memory of the 4 GiB scan: $((scan_kb / 1024)) MiB (target < 64 MiB)"
# The record index of a first pass at 10 million records, the MFT rebuilt
# without record 0: its bytes and the program's peak memory.
"$build/bench/index_bench" 10000000
# The output tree's bytes a directory, a million directories placed and
# made (in /dev/shm where it is there).
"$build/bench/tree_bench" 1000000
rm -f "$image"

# 6. Whole recoveries of nested trees against dd + tar -x and tsk_recover.
python3 "$top/bench/recovery_bench.py" "$build" "$build/bench-cache" "$sizes" "$repeats" "$modes"

# 7. Files of one name in one directory: the time per file stays level.
"$build/bench/same_names_bench" 2500 5000 10000 20000
