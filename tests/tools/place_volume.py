#!/usr/bin/env python3
"""Copies one volume of an image into a new disk image of a chosen layout.

    place_volume.py SOURCE START SECTORS LAYOUT COPY

START and SECTORS place the volume in SOURCE (512-byte sectors). LAYOUT:

  bare     the volume alone, from sector 0 on
  mbr      a master boot record whose one primary partition holds it
  ebr      a primary partition, then an extended one whose second logical
           partition holds it
  gpt      a GUID partition table whose one partition holds it

The tables are written by sfdisk. The copy is sparse: chunks of zeros stay
holes. Prints the sector where the volume starts in COPY.
"""

import json
import os
import subprocess
import sys

SECTOR = 512
CHUNK = 1 << 20
GAP = 2048  # sectors before, between and after the partitions

SCRIPTS = {
    "mbr": "label: dos\nunit: sectors\n\nstart=2048, size={volume}, type=7\n",
    "ebr": ("label: dos\nunit: sectors\n\n"
            "{disk}1 : start=2048, size=2048, type=7\n"
            "{disk}2 : start=4096, size={extended}, type=5\n"
            "{disk}5 : size=2048, type=7\n"
            "{disk}6 : size={volume}, type=7\n"),
    "gpt": ("label: gpt\nunit: sectors\n\n"
            "start=2048, size={volume}, type=EBD0A0A2-B9E5-4433-87C0-68B6B7269E99\n"),
}


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise SystemExit("%s failed (%d): %s%s" % (" ".join(command), result.returncode,
                                                   result.stdout, result.stderr))
    return result.stdout


def volume_start(copy, layout):
    layout_json = json.loads(run(["sfdisk", "-J", copy]))
    partitions = [p for p in layout_json["partitiontable"]["partitions"]
                  if p["type"].lower() not in ("5", "f")]
    # The volume is the last partition of every layout.
    return partitions[-1]["start"]


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    source, start, sectors, layout, copy = sys.argv[1:]
    start = int(start)
    sectors = int(sectors)
    if layout == "bare":
        disk_sectors = sectors
    elif layout in SCRIPTS:
        disk_sectors = 6 * GAP + sectors
    else:
        raise SystemExit("place_volume: unknown layout %s" % layout)
    with open(copy, "wb") as out:
        out.truncate(disk_sectors * SECTOR)
    at = 0
    if layout != "bare":
        script = SCRIPTS[layout].format(volume=sectors, extended=sectors + 3 * GAP,
                                        disk=os.path.basename(copy))
        run(["sfdisk", "-q", os.path.basename(copy)], input=script,
            cwd=os.path.dirname(os.path.abspath(copy)))
        at = volume_start(copy, layout)
    with open(source, "rb") as src, open(copy, "r+b") as out:
        done = 0
        while done < sectors * SECTOR:
            src.seek(start * SECTOR + done)
            chunk = src.read(min(CHUNK, sectors * SECTOR - done))
            if not chunk:
                break
            if chunk.count(0) != len(chunk):
                out.seek(at * SECTOR + done)
                out.write(chunk)
            done += len(chunk)
    print(at)
    return 0


if __name__ == "__main__":
    sys.exit(main())
