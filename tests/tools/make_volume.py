#!/usr/bin/env python3
"""Builds the acceptance volumes with mkntfs and ntfs-3g, once, into a cache.

    make_volume.py CACHE_DIR

Prints the directory that holds the finished images. That directory is
named by a hash of the tools that make the volumes, so a change to them
builds anew, and it is only ever seen complete: the volumes are built
beside it and renamed into place. Parallel callers wait on a lock.

The directory holds, besides the images and one manifest per volume,
volumes.txt with one line per volume:

    name image start end cluster_sectors mft_offset manifest

(start and end in 512-byte sectors of the image, end exclusive; paths
relative to the directory).
"""

import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_cache  # noqa: E402
import ntfs_image  # noqa: E402

SEED = 7
SECTOR = 512
VOLUME_SECTORS = 48 * 2048  # 48 MiB
DISK_SECTORS = 64 * 2048
# ntfs-3g compresses only on volumes with clusters of this size or less;
# there the tree gets its compressed directory.
LARGEST_COMPRESSED_CLUSTER = 4096
COMPRESSION_UNIT = 4  # log2 of the clusters of a unit, as NTFS always writes it
TOOLS = ["make_volume.py", "make_tree.py", "make_aged_tree.py", "ntfs_image.py", "build_cache.py"]
# The aged volumes (tests/tools/make_aged_tree.py): small, so that they build
# in seconds, but of the shape months of use leave: the MFT in a hundred
# pieces or more, attribute lists in and out of their records.
AGED_SECTORS = 64 * 2048  # 64 MiB

# name, cluster bytes, where the volume lives, an MFT in several extents,
# the tree written into it
VOLUMES = [
    ("c512", 512, "bare", False, "acceptance"),
    ("c1024", 1024, "bare", False, "acceptance"),
    ("c2048", 2048, "bare", False, "acceptance"),
    ("c4096", 4096, "logical", False, "acceptance"),
    ("c8192", 8192, "bare", False, "acceptance"),
    ("c16384", 16384, "bare", False, "acceptance"),
    ("c32768", 32768, "bare", False, "acceptance"),
    ("c65536", 65536, "bare", False, "acceptance"),
    ("mft-extents", 4096, "bare", True, "acceptance"),
    ("aged", 4096, "bare", True, "aged"),
    ("aged-mft-list", 4096, "bare", True, "aged-mft-list"),
]

# A primary partition and three logical ones; the volume goes into the
# second logical partition, so that it starts neither at 0 nor at the
# first table's own partition.
PARTITION_SCRIPT = """label: dos
label-id: 0x7a221e00
unit: sectors

{disk}1 : start=2048, size=4096, type=7
{disk}2 : start=8192, size={extended}, type=5
{disk}5 : size=4096, type=7
{disk}6 : size={volume}, type=7
{disk}7 : size=4096, type=7
"""


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(command), result.returncode,
                                                      result.stdout, result.stderr))
    return result.stdout


def tools_key():
    digest = hashlib.sha256()
    here = os.path.dirname(os.path.abspath(__file__))
    for name in TOOLS:
        with open(os.path.join(here, name), "rb") as source:
            digest.update(source.read())
    for tool in (["mkntfs", "--version"], ["ntfs-3g", "--version"]):
        version = subprocess.run(tool, capture_output=True)
        digest.update(version.stdout + version.stderr)
    return digest.hexdigest()[:16]


def fill(image, work, name, mft_extents, compression, tree):
    manifest = os.path.join(work, name + ".json")
    here = os.path.dirname(os.path.abspath(__file__))
    if tree != "acceptance":
        command = [sys.executable, os.path.join(here, "make_aged_tree.py"), str(SEED), image, manifest]
        if tree == "aged-mft-list":
            command.append("--mft-list")
        run(command)
        return manifest
    command = [sys.executable, os.path.join(here, "make_tree.py"), str(SEED), image, manifest]
    if mft_extents:
        command.append("--mft-extents")
    if compression:
        command.append("--compression")
    run(command)
    return manifest


def partition_starts(disk):
    layout = json.loads(run(["sfdisk", "-J", disk]))
    return [p["start"] for p in layout["partitiontable"]["partitions"] if p["type"] != "5"]


def system_entries(volume):
    """Paths of the metadata files and directories that mkntfs made (records below 64)."""
    names = {}
    for number in range(64):
        record = volume.record(number)
        if record is None or not record.in_use:
            continue
        chosen = None
        for file_name in record.file_names():
            if chosen is None or file_name.namespace in (1, 3):
                chosen = file_name
        if chosen is None:
            continue
        names[number] = (chosen.name, chosen.parent, record.is_directory)
    entries = []
    for number, (name, parent, is_directory) in names.items():
        if name in ("$MFT", ".") or parent == number:
            continue
        path = name
        seen = {number}
        while parent != 5 and parent in names and parent not in seen:
            seen.add(parent)
            path = names[parent][0] + "/" + path
            parent = names[parent][1]
        entries.append({"path": path, "directory": is_directory, "record": number})
    return sorted(entries, key=lambda entry: entry["path"])


def istat_mft_runs(image, start):
    """How many runs The Sleuth Kit's istat shows for the $MFT's $DATA."""
    text = run(["istat", "-o", str(start), image, "0"])
    lines = text.splitlines()
    clusters = []
    for index, line in enumerate(lines):
        if line.startswith("Type: $DATA (128-") and "Name: N/A" in line:
            for following in lines[index + 1:]:
                if not following or not following[0].isdigit():
                    break
                clusters.extend(int(value) for value in following.split())
            break
    # istat writes 0 for the clusters past the initialized size; cluster 0
    # is the boot sector's, never the MFT's.
    clusters = [cluster for cluster in clusters if cluster != 0]
    return sum(1 for i, cluster in enumerate(clusters) if i == 0 or cluster != clusters[i - 1] + 1)


def compression_problems(entry, data, cluster_bytes):
    """Why a file of the compressed directory is not stored as compressed units."""
    path = entry["path"]
    if data is None:
        return ["%s has no $DATA" % path]
    if not data.non_resident:
        return [] if entry["size"] < 1024 else ["%s is resident" % path]
    problems = []
    if not data.flags & ntfs_image.ATTR_FLAG_COMPRESSED:
        problems.append("%s: $DATA flags 0x%04x lack the compressed bit" % (path, data.flags))
    if data.compression_unit != COMPRESSION_UNIT:
        problems.append("%s: compression unit %d" % (path, data.compression_unit))
    # Packed units take fewer clusters than their bytes would; plain ones
    # (random bytes do not pack) take them all.
    allocated = sum(length for _vcn, lcn, length in data.runs() if lcn is not None)
    plain = (entry["size"] + cluster_bytes - 1) // cluster_bytes
    stored = entry.get("stored")
    if stored == "packed" and allocated >= plain:
        problems.append("%s is not packed: %d clusters for %d bytes" % (path, allocated, entry["size"]))
    if stored == "plain" and allocated < plain:
        problems.append("%s is packed: %d clusters for %d bytes" % (path, allocated, entry["size"]))
    return problems


def aged_problems(volume, manifest, tree):
    """Why an aged volume lacks a shape it is made for."""
    problems = []
    extents = volume.mft_extents or []
    if len(extents) < 50:
        problems.append("the MFT is in %d extents, not 50 or more" % len(extents))
    record0 = volume.record(0)
    if tree == "aged-mft-list" and record0.first(ntfs_image.ATTR_ATTRIBUTE_LIST) is None:
        problems.append("record 0 has no attribute list")
    if tree == "aged-mft-list":
        holders = {e.record for e in volume.attribute_list(record0) or [] if e.type == ntfs_image.ATTR_DATA}
        if len(holders) < 2:
            problems.append("the MFT's run list lies in %d record(s), not several" % len(holders))
    lists = {"file": 0, "directory": 0}
    for entry in manifest["files"] + manifest["directories"]:
        record = volume.record(entry["record"])
        listed = record.first(ntfs_image.ATTR_ATTRIBUTE_LIST) if record is not None else None
        if listed is not None and listed.non_resident:
            lists["directory" if record.is_directory else "file"] += 1
    for kind, number in lists.items():
        if number == 0:
            problems.append("no %s has a non-resident attribute list" % kind)
    runs = {e["path"]: len(volume.data_runs(volume.record(e["record"]))) for e in manifest["files"]}
    if max(runs.values()) < 300:
        problems.append("no file has 300 runs")
    if not any(len(e.get("paths", [])) >= 2000 for e in manifest["files"]):
        problems.append("no file has 2,000 names")
    if "system names/$MFT" not in runs:
        problems.append("no user's file named $MFT")
    first_extent = volume.first_extent_records() or 0
    if not any(d["record"] >= first_extent for d in manifest["directories"]):
        problems.append("no directory has its record behind the MFT's first extent")
    return problems


def acceptance_problems(volume, manifest, mft_extents, compression):
    """Why the acceptance tree lacks a shape it is made for."""
    problems = []
    runs = {}
    compressed = 0
    for entry in manifest["files"]:
        record = volume.record(entry["record"])
        data = record.first(ntfs_image.ATTR_DATA) if record else None
        runs[entry["path"]] = data.runs() if data is not None else []
        entry["resident"] = data is not None and not data.non_resident
        entry["runs"] = len(runs[entry["path"]])
        entry["compressed"] = data is not None and bool(data.flags & ntfs_image.ATTR_FLAG_COMPRESSED)
        if entry["path"].startswith("compressed/"):
            problems.extend(compression_problems(entry, data, volume.boot.cluster_bytes))
            compressed += entry["compressed"]
        elif entry["compressed"]:
            problems.append("%s is compressed outside the compressed directory" % entry["path"])
        # The recovery takes a $DATA from the first record that an
        # attribute list names for it; the tree keeps each in one.
        if record is not None and record.first(ntfs_image.ATTR_ATTRIBUTE_LIST) is not None:
            problems.append("%s has an attribute list" % entry["path"])
    if compression and not compressed:
        problems.append("no file of the compressed directory is compressed")
    if max(e["runs"] for e in manifest["files"] if e["path"].startswith("fragmented/")) < 20:
        problems.append("no fragmented file has 20 runs")
    first_extent = volume.first_extent_records() or 0
    if mft_extents and not any(d["record"] >= first_extent for d in manifest["directories"]):
        problems.append("no directory has its record behind the MFT's first extent")
    for path, entry in ((e["path"], e) for e in manifest["files"]):
        if path.startswith("fragmented/") and entry["runs"] < 5:
            problems.append("%s has only %d runs" % (path, entry["runs"]))
        if path.startswith("sparse/") and not any(lcn is None for _v, lcn, _l in runs[path]):
            problems.append("%s has no sparse run" % path)
        if path == "records inside/FILE blocks.bin" and entry["resident"]:
            problems.append("%s is resident" % path)
    return problems


def check_volume(name, image, start, manifest_path, mft_extents, compression, tree):
    """Completes the manifest from the finished image and checks its shapes."""
    with open(manifest_path, encoding="utf-8") as source:
        manifest = json.load(source)
    volume = ntfs_image.Volume(image, start)
    problems = []
    try:
        extents = volume.mft_extents or []
        manifest["mft_extents"] = [[vcn, lcn, length] for vcn, lcn, length in extents]
        manifest["mft_first_extent_records"] = volume.first_extent_records()
        manifest["system_entries"] = system_entries(volume)
        if mft_extents and len(extents) < 2:
            problems.append("the MFT is in %d extent(s), not several" % len(extents))
        if istat_mft_runs(image, start) != len(extents):
            problems.append("istat shows %d runs of the MFT, not %d" % (istat_mft_runs(image, start), len(extents)))
        if not mft_extents and len(extents) != 1:
            problems.append("the MFT is in %d extents, not one" % len(extents))
        if tree != "acceptance":
            problems.extend(aged_problems(volume, manifest, tree))
        else:
            problems.extend(acceptance_problems(volume, manifest, mft_extents, compression))
    finally:
        volume.close()
    if problems:
        raise RuntimeError("volume %s: %s" % (name, "; ".join(problems)))
    manifest["volume"] = name
    with open(manifest_path, "w", encoding="utf-8") as out:
        json.dump(manifest, out, ensure_ascii=False, indent=1)


def build_volume(work, volume, disk_starts):
    name, cluster, place, mft_extents, tree = volume
    start = disk_starts[2] if place == "logical" else 0
    sectors = VOLUME_SECTORS if tree == "acceptance" else AGED_SECTORS
    image = os.path.join(work, name + ".volume")
    with open(image, "wb") as out:
        out.truncate(sectors * SECTOR)
    run(["mkntfs", "-F", "-q", "-c", str(cluster), "-s", str(SECTOR), "-p", str(start),
         "-H", "255", "-S", "63", "-L", name, image])
    compression = cluster <= LARGEST_COMPRESSED_CLUSTER and tree == "acceptance"
    manifest = fill(image, work, name, mft_extents, compression, tree)
    # The chunks that made the holes were zeros: no need to keep them.
    run(["fallocate", "--dig-holes", image])
    if place == "logical":
        disk = os.path.join(work, "disk.img")
        with open(image, "rb") as source, open(disk, "r+b") as target:
            target.seek(start * SECTOR)
            shutil.copyfileobj(source, target, 1 << 20)
        os.remove(image)
        run(["fallocate", "--dig-holes", disk])
        image = disk
    check_volume(name, image, start, manifest, mft_extents, compression, tree)
    boot = ntfs_image.BootSector(ntfs_image.find_boot_sector(image, start))
    return (name, os.path.basename(image), start, start + sectors,
            boot.sectors_per_cluster, boot.mft_lcn * boot.sectors_per_cluster,
            os.path.basename(manifest))


def build(work):
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as out:
        out.truncate(DISK_SECTORS * SECTOR)
    script = PARTITION_SCRIPT.format(disk=os.path.basename(disk), extended=DISK_SECTORS - 8192,
                                     volume=VOLUME_SECTORS)
    run(["sfdisk", "-q", disk], input=script)
    starts = partition_starts(disk)
    if len(starts) != 4:
        raise RuntimeError("sfdisk made %d partitions, not 4" % len(starts))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(VOLUMES)) as pool:
        rows = list(pool.map(lambda volume: build_volume(work, volume, starts), VOLUMES))
    with open(os.path.join(work, "volumes.txt"), "w") as out:
        for row in rows:
            out.write(" ".join(str(value) for value in row) + "\n")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    return build_cache.build_once(sys.argv[1], tools_key(), build)


if __name__ == "__main__":
    sys.exit(main())
