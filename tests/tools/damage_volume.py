#!/usr/bin/env python3
"""Copies an image and damages one NTFS volume in the copy the way users meet it.

    damage_volume.py SOURCE COPY START SECTORS KIND

START and SECTORS place the volume in the image (512-byte sectors). KIND:

  boot      the boot sector and its backup (the volume's last sector) zeroed;
            record 0 stays
  boot-mft  the same, and the $MFT's own record and the clusters of $MFTMirr
            zeroed too
  root      the root directory's record (record 5) zeroed, nothing else
  mft-name  as boot, and one byte of the $MFT's own name changed: "$MFX"
  run-lcn   as boot-mft, and the first cluster of one file's run list moved
            to cluster 1, so that its run now covers the MFT's first extent
            (the file of the longest single run)
  boot-mft-bitmap
            boot-mft, and the record of $Bitmap (record 6) zeroed too

Prints one line per zeroed range: "zeroed FIRST LIMIT WHAT" (sectors, limit
exclusive), and for a changed record "record NUMBER changed WHAT".
"""

import os
import struct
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
    if kind in ("boot", "mft-name"):
        return ranges
    if kind not in ("boot-mft", "run-lcn", "boot-mft-bitmap"):
        raise SystemExit("damage_volume: unknown kind %s" % kind)
    first = volume.record_sector(0)
    ranges.append((first, first + 2, "record 0 ($MFT)"))
    if kind == "boot-mft-bitmap":
        bitmap = volume.record_sector(6)
        ranges.append((bitmap, bitmap + 2, "record 6 ($Bitmap)"))
    mirror = volume.record(1)
    data = mirror.first(ntfs_image.ATTR_DATA) if mirror is not None else None
    if data is None or not data.non_resident:
        raise SystemExit("damage_volume: record 1 has no $MFTMirr data")
    for first, limit in volume.run_sectors(data.runs()):
        ranges.append((first, limit, "$MFTMirr clusters"))
    return ranges


def protected(raw, fixed):
    """The record bytes `fixed` with the update sequence of `raw` applied again."""
    out = bytearray(fixed)
    usa_offset, usa_count = struct.unpack_from("<HH", raw, 4)
    usn = raw[usa_offset:usa_offset + 2]
    for i in range(1, usa_count):
        end = i * SECTOR
        out[usa_offset + 2 * i:usa_offset + 2 * i + 2] = out[end - 2:end]
        out[end - 2:end] = usn
    return bytes(out)


def name_patch(volume):
    """Record 0's own name with its last letter changed, where it lies."""
    for attribute in volume.file_attributes(volume.record(0), ntfs_image.ATTR_FILE_NAME):
        record = attribute.record
        value_offset = struct.unpack_from("<H", record.raw, attribute.offset + 0x14)[0]
        letter = attribute.offset + value_offset + 0x42 + 2 * 3
        if record.raw[letter:letter + 2] != "T".encode("utf-16-le"):
            continue
        fixed = bytearray(record.raw)
        fixed[letter:letter + 2] = "X".encode("utf-16-le")
        return record.number, bytes(fixed), "$MFT named $MFX"
    raise SystemExit("damage_volume: record 0 has no name $MFT")


def run_patch(volume):
    """The base record of the longest single run moved to begin at cluster 1."""
    best = None
    for number in range(16, (sum(length for _v, _l, length in volume.mft_extents)
                             * volume.boot.cluster_bytes) // ntfs_image.RECORD):
        record = volume.record(number)
        if record is None or not record.in_use or record.is_directory or record.base != 0:
            continue
        if record.first(ntfs_image.ATTR_ATTRIBUTE_LIST) is not None:
            continue
        data = record.first(ntfs_image.ATTR_DATA)
        if data is None or not data.non_resident or data.name != "" or len(data.runs()) != 1:
            continue
        length = data.runs()[0][2]
        if best is None or length > best[0]:
            best = (length, record, data)
    if best is None:
        raise SystemExit("damage_volume: no file has a single run")
    length, record, data = best
    first_mft = volume.mft_extents[0][1]
    if length < first_mft:
        raise SystemExit("damage_volume: the longest run (%d clusters) can't reach the MFT" % length)
    raw = record.raw
    runs_offset = data.offset + struct.unpack_from("<H", raw, data.offset + 0x20)[0]
    header = raw[runs_offset]
    length_size, offset_size = header & 0x0F, header >> 4
    start = runs_offset + 1 + length_size
    fixed = bytearray(raw)
    fixed[start:start + offset_size] = (1).to_bytes(offset_size, "little")
    return record.number, bytes(fixed), "run moved to clusters 1 to %d" % length


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    source, copy, start, sectors, kind = sys.argv[1:]
    start = int(start)
    sectors = int(sectors)
    volume = ntfs_image.Volume(source, start)
    patches = []
    try:
        if kind in ("mft-name", "run-lcn"):
            number, fixed, what = (name_patch if kind == "mft-name" else run_patch)(volume)
            sector = volume.record_sector(number)
            patches.append((sector, protected(volume.read(sector, 2), fixed), number, what))
        ranges = ranges_for(volume, sectors, kind)
    finally:
        volume.close()
    subprocess.run(["cp", "--sparse=always", source, copy], check=True)
    with open(copy, "r+b") as image:
        for first, limit, what in ranges:
            image.seek(first * SECTOR)
            image.write(bytes((limit - first) * SECTOR))
            print("zeroed %d %d %s" % (first, limit, what))
        for sector, raw, number, what in patches:
            image.seek(sector * SECTOR)
            image.write(raw)
            print("record %d changed %s" % (number, what))
    return 0


if __name__ == "__main__":
    sys.exit(main())
