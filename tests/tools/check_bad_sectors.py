#!/usr/bin/env python3
"""Bad sectors on a real volume: where to put them, and what a run over them
must have brought back.

    check_bad_sectors.py pick KIND IMAGE START MANIFEST
    check_bad_sectors.py check IMAGE START MANIFEST OUTDIR LOG SUMMARY BAD
    check_bad_sectors.py damage-unit IMAGE START MANIFEST COPY

pick prints the bad sectors of one kind of damage, in the form the failing-
read shim takes (tests/robustness/fail_pread.c): "boot" the volume's second
sector, "mft" the second sector of two records in the middle of the MFT's
first extent, "content" three sectors inside the largest plain file,
"region" 10,000 sectors from the middle of the volume on; "largest" prints
the largest plain file's path, then the stretches of its sectors.

check compares what a run over the intact IMAGE, with the sectors BAD
(the shim's list) failing, left in OUTDIR and wrote to LOG (standard
output) and SUMMARY (standard error) with the MANIFEST of the tree:

- every file whose record, and the records of whose directories, lie
  outside the bad sectors is at its path; a plain file whose runs are known
  has every byte outside the bad sectors, zeros in them, and its line ends
  "(N sectors unreadable)" exactly when N > 0 of its sectors are bad; every
  other file with no bad sector is exact; a file kept with damage keeps its
  modification time;
- every line "tazzle: sectors FIRST-LAST unreadable (...)" lies inside the
  bad sectors, no sector is named twice, and the summary's unreadable count
  is their sum; every bad sector of such a file's content and of the MFT's
  records is named.

damage-unit writes COPY, the image with the first cluster of one
compressed unit of a file of the compressed directory overwritten with
bytes that are no LZNT1 chunk, and prints the file's path and the unit's
byte range in it: "PATH FIRST LIMIT".

Prints one line per problem; exits with 1 when there is any.
"""

import hashlib
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfs_image  # noqa: E402

SECTOR = ntfs_image.SECTOR


def parse_bad(text):
    bad = set()
    for part in filter(None, text.split(",")):
        if part.startswith("every:"):
            continue
        first, _, last = part.partition("-")
        bad.update(range(int(first), int(last or first) + 1))
    return bad


def every_nth(text):
    for part in text.split(","):
        if part.startswith("every:"):
            return int(part[6:])
    return 0


def is_bad(sector, bad, every):
    return sector in bad or (every and sector % every == every - 1)


def data_map(volume, entry):
    """(attribute, [absolute sector of each 512 bytes of content]) of a file
    whose first $DATA lies in its base record with runs that cover its
    size; (attribute, None) when it can't be told that way."""
    record = volume.record(entry["record"])
    if record is None:
        return None, None
    data = record.first(ntfs_image.ATTR_DATA)
    if data is None or not data.non_resident:
        return data, None
    size = data.data_size()
    cluster_sectors = volume.cluster_sectors
    sectors = []
    for _vcn, lcn, length in data.runs():
        for cluster in range(length):
            for i in range(cluster_sectors):
                sectors.append(None if lcn is None else volume.cluster_sector(lcn + cluster) + i)
    needed = (size + SECTOR - 1) // SECTOR
    if len(sectors) < needed:
        return data, None
    return data, sectors[:needed]


def pick(kind, image, start, manifest):
    volume = ntfs_image.Volume(image, start)
    if kind == "boot":
        return str(start + 1)
    if kind == "mft":
        middle = volume.first_extent_records() // 2
        return "%d,%d" % (volume.record_sector(middle) + 1, volume.record_sector(middle + 3) + 1)
    if kind in ("content", "largest"):
        best = None
        path = None
        for entry in manifest["files"]:
            if entry["resident"] or entry["compressed"]:
                continue
            data, sectors = data_map(volume, entry)
            if sectors and None not in sectors and (best is None or len(sectors) > len(best)):
                best = sectors
                path = entry["path"]
        if not best:
            raise SystemExit("no plain non-resident file")
        middle = len(best) // 2
        if kind == "largest":
            stretches = []
            for sector in best:
                if stretches and stretches[-1][1] + 1 == sector:
                    stretches[-1][1] = sector
                else:
                    stretches.append([sector, sector])
            return "%s\n%s" % (path, ",".join("%d-%d" % tuple(s) for s in stretches[:64]))
        return "%d,%d,%d" % (best[1], best[middle], best[-1])
    if kind == "region":
        total = volume.boot.total_sectors
        first = start + total // 2
        return "%d-%d" % (first, first + 9999)
    raise SystemExit("unknown kind " + kind)


def ancestors(path):
    parts = path.split("/")
    return ["/".join(parts[:i]) for i in range(1, len(parts))]


def log_line_of(log_lines, path):
    wanted = "\\" + path.replace("/", "\\")
    for line in log_lines:
        if line == wanted or line.startswith(wanted + " ("):
            return line
    return None


def check(image, start, manifest, outdir, log, summary, bad_text):
    problems = []
    volume = ntfs_image.Volume(image, start)
    bad = parse_bad(bad_text)
    every = every_nth(bad_text)
    log_lines = log.split("\n")

    def record_lost(number):
        sector = volume.record_sector(number)
        return is_bad(sector, bad, every) or is_bad(sector + 1, bad, every)

    lost_directories = {d["path"] for d in manifest["directories"] if record_lost(d["record"])}
    must_be_named = set()
    for number in range(volume.first_extent_records() or 0):
        sector = volume.record_sector(number)
        must_be_named.update(s for s in (sector, sector + 1) if is_bad(s, bad, every))

    placed = 0
    for entry in manifest["files"]:
        # A file of several names (hard links) comes back under one of them.
        paths = entry.get("paths", [entry["path"]])
        if record_lost(entry["record"]):
            continue
        paths = [p for p in paths if not any(a in lost_directories for a in ancestors(p))]
        present = [p for p in paths if os.path.isfile(os.path.join(outdir, p))]
        if not paths:
            continue
        if not present:
            problems.append("%s: not recovered at its path" % paths[0])
            continue
        path = present[0]
        full = os.path.join(outdir, path)
        line = log_line_of(log_lines, path)
        if line is None:
            problems.append("%s: not in the log" % path)
            continue
        placed += 1
        with open(full, "rb") as recovered:
            content = recovered.read()
        mark = re.search(r" \((\d+) sectors unreadable\)", line)
        marked = int(mark.group(1)) if mark else 0
        data, sectors = (None, None) if entry["resident"] else data_map(volume, entry)
        if sectors is not None and not entry["compressed"]:
            bad_here = [i for i, s in enumerate(sectors) if s is not None and is_bad(s, bad, every)]
            must_be_named.update(sectors[i] for i in bad_here)
            expected = bytearray()
            for i, sector in enumerate(sectors):
                piece = bytes(SECTOR) if sector is None or i in bad_here else volume.read(sector, 1)
                expected += piece
            expected = bytes(expected[:entry["size"]])
            if content != expected:
                differs = next(i for i in range(min(len(content), len(expected)) + 1)
                               if i == min(len(content), len(expected)) or content[i] != expected[i])
                problems.append("%s: differs at byte %d (%d bad sectors)" % (path, differs, len(bad_here)))
            if marked != len(bad_here):
                problems.append("%s: line says %d sectors unreadable, %d are" % (path, marked, len(bad_here)))
        elif sectors is not None and any(s is not None and is_bad(s, bad, every) for s in sectors):
            if not mark and "units damaged" not in line:
                problems.append("%s: compressed over bad sectors, line not marked: %s" % (path, line))
            continue
        elif not mark:
            if hashlib.sha256(content).hexdigest() != entry["sha256"]:
                problems.append("%s: content differs" % path)
        mtime = os.stat(full).st_mtime_ns
        if mtime != entry["mtime_ns"]:
            problems.append("%s: modification time %d, not %d" % (path, mtime, entry["mtime_ns"]))
    for directory in manifest["directories"]:
        path = directory["path"]
        if directory["path"] in lost_directories or any(a in lost_directories for a in ancestors(path)):
            continue
        if not os.path.isdir(os.path.join(outdir, path)):
            problems.append("%s/: not recovered at its path" % path)

    named = set()
    total = 0
    for line in log_lines:
        found = re.fullmatch(r"tazzle: sectors (\d+)-(\d+) unreadable \(.+\)", line)
        if not found:
            continue
        first, last = int(found.group(1)), int(found.group(2))
        stretch = set(range(first, last + 1))
        if named & stretch:
            problems.append("named twice: " + line)
        outside = [s for s in stretch if not is_bad(s, bad, every)]
        if outside:
            problems.append("%s: sector %d reads" % (line, outside[0]))
        named |= stretch
        total += last - first + 1
    missing = sorted(must_be_named - named)
    if missing:
        problems.append("bad sectors not named in the log: %s" % missing[:10])
    counted = re.search(r", (\d+) unreadable, in ", summary)
    if not counted or int(counted.group(1)) != total:
        problems.append("summary counts %s unreadable, the log names %d" %
                        (counted.group(1) if counted else "no", total))
    for problem in problems:
        print(problem)
    print("files placed %d, bad sectors named %d" % (placed, total))
    return 1 if problems else 0


def damage_unit(image, start, manifest, copy):
    volume = ntfs_image.Volume(image, start)
    unit_bytes = 16 * volume.boot.cluster_bytes
    for entry in sorted(manifest["files"], key=lambda e: -e["size"]):
        if not entry["compressed"] or entry["size"] < 3 * unit_bytes:
            continue
        data, _ = data_map(volume, entry)
        if data is None or not data.non_resident:
            continue
        # Clusters of the stream in order, None for a hole; a unit stored
        # compressed has clusters, then holes.
        clusters = []
        for _vcn, lcn, length in data.runs():
            clusters += [None if lcn is None else lcn + i for i in range(length)]
        units = len(clusters) // 16
        for unit in range(1, units - 1):
            piece = clusters[unit * 16:(unit + 1) * 16]
            if piece[0] is not None and None in piece:
                shutil.copyfile(image, copy)
                with open(copy, "r+b") as damaged:
                    damaged.seek(volume.cluster_sector(piece[0]) * SECTOR)
                    # A chunk header whose signature bits are not 3.
                    damaged.write(b"\xff\x0f" + b"\xa5" * 30)
                print("%s %d %d" % (entry["path"], unit * unit_bytes, (unit + 1) * unit_bytes))
                return 0
    raise SystemExit("no compressed unit stored compressed in a large enough file")


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "pick":
        with open(sys.argv[5]) as manifest:
            print(pick(sys.argv[2], sys.argv[3], int(sys.argv[4]), json.load(manifest)))
        return 0
    if len(sys.argv) == 9 and sys.argv[1] == "check":
        with open(sys.argv[4]) as manifest:
            loaded = json.load(manifest)
        with open(sys.argv[6], encoding="utf-8", errors="replace") as log:
            log_text = log.read()
        with open(sys.argv[7], encoding="utf-8", errors="replace") as summary:
            summary_text = summary.read()
        return check(sys.argv[2], int(sys.argv[3]), loaded, sys.argv[5], log_text, summary_text,
                     sys.argv[8])
    if len(sys.argv) == 6 and sys.argv[1] == "damage-unit":
        with open(sys.argv[4]) as manifest:
            return damage_unit(sys.argv[2], int(sys.argv[3]), json.load(manifest), sys.argv[5])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
