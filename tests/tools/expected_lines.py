#!/usr/bin/env python3
"""How many log lines a recovery run over an image must print.

    expected_lines.py IMAGE START END CLUSTER MFT [--list]

The run prints one line for every sector that begins with "FILE" and that
it reaches. It reaches every such sector of [START, END) except those inside
file content that it copied before getting there: each file whose record it
recovers has the clusters of its first $DATA stream stepped over from then
on. When the record at START + MFT still names "$MFT", the run visits the
MFT's own extents first and then steps over them in the pass over the
whole range. This walks the image in that order and counts; --list also
prints the sectors counted and the ranges stepped over. CLUSTER and MFT are
the run's cluster size and MFT offset in sectors (the boot sector may be
gone).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfs_image  # noqa: E402

SECTOR = ntfs_image.SECTOR

# Whether a name of the candidate namespace replaces one of the previous
# namespace (0 while none is taken): POSIX 0, Win32 1, DOS 2, both 3.
PREFER = {
    0: {0: True, 1: True, 2: True, 3: True},
    1: {},
    2: {1: True, 3: True},
    3: {1: True},
}


def prefer(previous, candidate):
    return PREFER.get(previous, {}).get(candidate, False)


def file_sectors(image, start, end):
    found = []
    with open(image, "rb") as source:
        source.seek(start * SECTOR)
        sector = start
        while sector < end:
            count = min(2048, end - sector)
            block = source.read(count * SECTOR)
            if not block:
                break
            for i in range(0, len(block) - 3, SECTOR):
                if block[i:i + 4] == b"FILE":
                    found.append(sector + i // SECTOR)
            sector += count
    return found


def copied_ranges(record):
    """Sector ranges that recovering this record copies, or None when it copies none."""
    if record is None or not record.in_use or record.is_directory:
        return None
    chosen = chosen_name(record)
    if chosen is None:
        return None
    name = chosen.name.split("\0", 1)[0]
    if name in ("", ".", "$MFT") or chosen.parent == record.number:
        return None
    if record.first(ntfs_image.ATTR_ATTRIBUTE_LIST) is not None:
        raise SystemExit("expected_lines: record %d has an attribute list" % record.number)
    data = record.first(ntfs_image.ATTR_DATA)
    if data is None or not data.non_resident:
        return []
    return data.runs()


def chosen_name(record):
    chosen = None
    namespace = 0
    for file_name in record.file_names():
        if prefer(namespace, file_name.namespace):
            chosen = file_name
            namespace = file_name.namespace
    return chosen


def mft_extents(image, start, end, cluster_sectors, mft_offset):
    """Sector ranges of the MFT's extents, as record 0 gives them, or None."""
    with open(image, "rb") as source:
        source.seek((start + mft_offset) * SECTOR)
        record = ntfs_image.parse_record(source.read(2 * SECTOR))
    name = chosen_name(record) if record is not None else None
    if name is None or name.name.split("\0", 1)[0] != "$MFT":
        return None
    data = next((a for a in record.attributes() if a.type == ntfs_image.ATTR_DATA and a.name == ""), None)
    if data is None or not data.non_resident:
        return None
    ranges = []
    for _vcn, lcn, length in data.runs():
        if lcn is None or length == 0:
            continue
        first = max(start + lcn * cluster_sectors, start)
        limit = min(start + (lcn + length) * cluster_sectors, end)
        ranges.append((first, limit) if first < limit else (0, 0))
    return ranges or None


class Walk:
    def __init__(self, image, start, cluster_sectors, listing):
        self.source = open(image, "rb")
        self.start = start
        self.cluster_sectors = cluster_sectors
        self.listing = listing
        self.skipped = []
        self.lines = 0

    def visit(self, sectors, first, limit):
        for sector in sectors:
            if sector < first or sector >= limit:
                continue
            if any(low <= sector < high for low, high in self.skipped):
                continue
            self.lines += 1
            if self.listing:
                print("record sector %d" % sector)
            self.source.seek(sector * SECTOR)
            record = ntfs_image.parse_record(self.source.read(2 * SECTOR))
            for _vcn, lcn, length in copied_ranges(record) or []:
                if lcn is None:
                    continue
                low = self.start + lcn * self.cluster_sectors
                high = self.start + (lcn + length) * self.cluster_sectors
                self.skipped.append((low, high))
                if self.listing:
                    print("skip %d %d (record %d)" % (low, high, record.number))


def count(image, start, end, cluster_sectors, mft_offset, listing=False):
    sectors = file_sectors(image, start, end)
    walk = Walk(image, start, cluster_sectors, listing)
    extents = mft_extents(image, start, end, cluster_sectors, mft_offset)
    if extents:
        for first, limit in extents:
            walk.visit(sectors, first, limit)
        walk.skipped.extend(extent for extent in extents if extent[0] < extent[1])
    walk.visit(sectors, start, end)
    walk.source.close()
    return walk.lines


def main():
    arguments = [a for a in sys.argv[1:] if a != "--list"]
    if len(arguments) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    image = arguments[0]
    start, end, cluster_sectors, mft_offset = (int(value) for value in arguments[1:])
    print(count(image, start, end, cluster_sectors, mft_offset, "--list" in sys.argv))
    return 0


if __name__ == "__main__":
    sys.exit(main())
