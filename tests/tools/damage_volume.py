#!/usr/bin/env python3
"""Copies an image and damages one NTFS volume in the copy the way users meet it.

    damage_volume.py SOURCE COPY START SECTORS KIND

START and SECTORS place the volume in the image (512-byte sectors). KIND:

  boot      the boot sector and its backup (the volume's last sector) zeroed;
            record 0 stays
  boot-mft  the same, and the $MFT's own record and the clusters of $MFTMirr
            zeroed too
  root      the root directory's record (record 5) zeroed, nothing else

Prints one line per zeroed range: "zeroed FIRST LIMIT WHAT" (sectors, limit
exclusive).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfs_image  # noqa: E402

SECTOR = ntfs_image.SECTOR


def ranges_for(volume, sectors, kind):
    boot = volume.start
    backup = volume.start + sectors - 1
    if volume.read(backup, 1) != volume.read(boot, 1):
        raise SystemExit("damage_volume: sector %d holds no copy of the boot sector" % backup)
    if kind == "root":
        first = volume.record_sector(5)
        return [(first, first + 2, "record 5 (root directory)")]
    ranges = [(boot, boot + 1, "boot sector"), (backup, backup + 1, "backup boot sector")]
    if kind == "boot":
        return ranges
    if kind != "boot-mft":
        raise SystemExit("damage_volume: unknown kind %s" % kind)
    first = volume.record_sector(0)
    ranges.append((first, first + 2, "record 0 ($MFT)"))
    mirror = volume.record(1)
    data = mirror.first(ntfs_image.ATTR_DATA) if mirror is not None else None
    if data is None or not data.non_resident:
        raise SystemExit("damage_volume: record 1 has no $MFTMirr data")
    for first, limit in volume.run_sectors(data.runs()):
        ranges.append((first, limit, "$MFTMirr clusters"))
    return ranges


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    source, copy, start, sectors, kind = sys.argv[1:]
    start = int(start)
    sectors = int(sectors)
    volume = ntfs_image.Volume(source, start)
    try:
        ranges = ranges_for(volume, sectors, kind)
    finally:
        volume.close()
    subprocess.run(["cp", "--sparse=always", source, copy], check=True)
    with open(copy, "r+b") as image:
        for first, limit, what in ranges:
            image.seek(first * SECTOR)
            image.write(bytes((limit - first) * SECTOR))
            print("zeroed %d %d %s" % (first, limit, what))
    return 0


if __name__ == "__main__":
    sys.exit(main())
