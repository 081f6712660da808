#!/usr/bin/env python3
"""How many log lines a recovery run over an image must print.

    expected_lines.py IMAGE START END CLUSTER MFT [--list]

The run prints one line for every sector that begins with "FILE" and that
it reaches, and for a file with several names (hard links) one more line
for each name beside the one it chose (a DOS 8.3 name is only an alias and
has no line). It reaches every such sector of [START, END) except those inside
file content that it copied before getting there: each file whose record it
recovers has the clusters of its unnamed $DATA stream (all its extents, as
its attribute list names them) stepped over from then on. When the MFT's map
can be had (from the record at START + MFT that says it is record 0, or
from the copy of record 0 in $MFTMirr that record 1 names), the run visits
the MFT's own extents first and then steps over them in the pass over the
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


DOS_NAMESPACE = 2


def whole_names(volume, record):
    names = []
    for attribute in volume.file_attributes(record, ntfs_image.ATTR_FILE_NAME):
        value = attribute.value()
        if value is None or len(value) < 0x42 or len(value) < 0x42 + 2 * value[0x40]:
            continue
        names.append(ntfs_image.FileName(value))
    return names


def chosen_name(volume, record):
    chosen = None
    namespace = 0
    for name in whole_names(volume, record):
        if prefer(namespace, name.namespace):
            chosen = name
            namespace = name.namespace
    return chosen


def other_name_lines(volume, record):
    """The lines of a recovered file's names beside the one chosen."""
    if record is None or not record.in_use or record.is_directory or record.base != 0 or record.number == 0:
        return 0
    chosen = chosen_name(volume, record)
    if chosen is None:
        return 0
    text = chosen.name.split("\0", 1)[0]
    if text in ("", ".") or chosen.parent == record.number:
        return 0
    seen = {(chosen.parent, text)}
    for name in whole_names(volume, record):
        text = name.name.split("\0", 1)[0]
        if name.namespace == DOS_NAMESPACE or text in ("", ".") or name.parent == record.number:
            continue
        seen.add((name.parent, text))
    return len(seen) - 1


def copied_ranges(volume, record):
    """Runs that recovering this record copies, or None when it copies none."""
    if record is None or not record.in_use or record.is_directory:
        return None
    # Extension records and record 0 (or a copy) are passed over.
    if record.base != 0 or record.number == 0:
        return None
    chosen = chosen_name(volume, record)
    if chosen is None:
        return None
    name = chosen.name.split("\0", 1)[0]
    if name in ("", ".") or chosen.parent == record.number:
        return None
    data = record.first(ntfs_image.ATTR_DATA)
    if data is not None and not data.non_resident:
        return []
    return volume.data_runs(record)


def mft_extent_ranges(volume, start, end):
    """Sector ranges of the MFT's extents, as record 0 or its mirror gives them, or None."""
    ranges = []
    for _vcn, lcn, length in volume.mft_extents or []:
        first = max(volume.cluster_sector(lcn), start)
        limit = min(volume.cluster_sector(lcn + length), end)
        ranges.append((first, limit) if first < limit else (0, 0))
    return ranges or None


# A record the index gives its number counts as the MFT's own only inside a
# stretch of at least this many consecutive records.
SHORTEST_MFT_STRETCH = 4


def indexed_mft_intervals(volume, sectors):
    """Without a map: the sectors of the records that a first pass over the range
    takes for the MFT's (and the volume's places of records by number from then
    on) (the record it chooses for each number, in a stretch of
    consecutive records long enough), as merged [first, limit) intervals."""
    entries = []
    for sector in sectors:
        raw = volume.read(sector, 2)
        record = ntfs_image.parse_record(raw)
        if record is None or int.from_bytes(raw[4:6], "little") < 0x30:
            continue
        entries.append((sector, record.number))
    stretch = {}
    i = 0
    while i < len(entries):
        j = i
        while (j + 1 < len(entries) and entries[j + 1][0] == entries[j][0] + 2
               and entries[j + 1][1] == entries[j][1] + 1):
            j += 1
        for k in range(i, j + 1):
            stretch[entries[k][0]] = j - i + 1
        i = j + 1
    chosen = {}
    for sector, number in entries:
        if number not in chosen or stretch[sector] > stretch[chosen[number]]:
            chosen[number] = sector
    # Records named by number (an attribute list's extension records) are
    # found through the same choice.
    volume.record_index = chosen
    kept = sorted(s for s in chosen.values() if stretch[s] >= SHORTEST_MFT_STRETCH)
    intervals = []
    for sector in kept:
        if intervals and intervals[-1][1] == sector:
            intervals[-1][1] = sector + 2
        else:
            intervals.append([sector, sector + 2])
    return intervals


def without(low, high, intervals):
    """[low, high) less the intervals, as a list of ranges."""
    pieces = []
    at = low
    for first, limit in intervals:
        if limit <= at or first >= high:
            continue
        if first > at:
            pieces.append((at, first))
        at = max(at, limit)
    if at < high:
        pieces.append((at, high))
    return pieces


class Walk:
    def __init__(self, volume, listing, protected):
        self.volume = volume
        self.listing = listing
        self.protected = protected
        self.skipped = []
        self.lines = 0

    def visit(self, sectors, first, limit):
        for sector in sectors:
            if sector < first or sector >= limit:
                continue
            if any(low <= sector < high for low, high in self.skipped):
                continue
            record = self.volume.read_record_at(sector)
            self.lines += 1 + other_name_lines(self.volume, record)
            if self.listing:
                print("record sector %d" % sector)
            for _vcn, lcn, length in copied_ranges(self.volume, record) or []:
                if lcn is None:
                    continue
                low = self.volume.cluster_sector(lcn)
                high = self.volume.cluster_sector(lcn + length)
                for piece in without(low, high, self.protected):
                    self.skipped.append(piece)
                    if self.listing:
                        print("skip %d %d (record %d)" % (piece[0], piece[1], record.number))


def count(image, start, end, cluster_sectors, mft_offset, listing=False):
    sectors = file_sectors(image, start, end)
    volume = ntfs_image.Volume(image, start, geometry=ntfs_image.Geometry(cluster_sectors, mft_offset))
    extents = mft_extent_ranges(volume, start, end)
    if extents:
        protected = sorted([first, limit] for first, limit in extents if first < limit)
    else:
        protected = indexed_mft_intervals(volume, sectors)
    walk = Walk(volume, listing, protected)
    if extents:
        for first, limit in extents:
            walk.visit(sectors, first, limit)
        walk.skipped.extend(extent for extent in extents if extent[0] < extent[1])
    walk.visit(sectors, start, end)
    volume.close()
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
