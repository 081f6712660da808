#!/usr/bin/env python3
"""Builds one benchmark volume with mkntfs and ntfs-3g, once, into a cache.

    make_bench_volume.py CACHE_DIR FILES

Prints the directory that holds the finished volume; a second call finds
it there. The directory is named by the file count and a hash of this
tool, so a change to it builds anew, and it is only ever seen complete: it
is built beside its place and renamed into it. It holds:

  intact.img    the volume as ntfs-3g left it (for tools that need one)
  boot.img      its copy with both boot sectors zeroed; record 0 stays
  boot-mft.img  its copy with the boot sectors, record 0 and the mirror
                zeroed: the MFT's map is unknown
  manifest.json {"directories": [paths], "files": {path: [size, sha256]}}
  volume.txt    "start end cluster_sectors mft_offset mft_runs" (sectors)

The tree is nested (directories up to six deep under the root, about 25
entries each), its files of mixed sizes: half resident, most of the rest
a few KiB to a few hundred, a few of MiBs. Before the tree is written the
volume is filled with chunks and two of every three deleted, so the MFT
grows into the holes between the files' data: it ends in many extents, as
on a volume in use for years.
"""

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tests", "tools")
sys.path.insert(0, TOOLS)
import ntfs_image  # noqa: E402

CHUNK = 1024 * 1024


def volume_bytes(files):
    """The volume's size: the tree, its fillers' third, and room."""
    return max(256, (files * 45 // 1024 + 127) // 128 * 128) * 1024 * 1024


def file_size(rng):
    pick = rng.random()
    if pick < 0.5:
        return rng.randrange(0, 900)
    if pick < 0.9:
        return rng.randrange(1024, 24 * 1024)
    if pick < 0.998:
        return rng.randrange(24 * 1024, 160 * 1024)
    return rng.randrange(1024 * 1024, 3 * 1024 * 1024)


def tree(files, seed):
    """Directories (parents first) and files (path, size) of the tree."""
    rng = random.Random(seed)
    directories = [("", 0)]
    for i in range(max(1, files // 25)):
        parent, depth = rng.choice([d for d in directories[-200:] if d[1] < 6] or directories[:1])
        path = (parent + "/" if parent else "") + "dir %05d" % i
        directories.append((path, depth + 1))
    entries = []
    for i in range(files):
        parent = rng.choice(directories)[0]
        entries.append(((parent + "/" if parent else "") + "file %06d.bin" % i, file_size(rng)))
    return [d for d, _ in directories[1:]], entries


class Mount:
    def __init__(self, image, mountpoint):
        self.image = image
        self.mountpoint = mountpoint
        self.daemon = None

    def __enter__(self):
        self.daemon = subprocess.Popen(["ntfs-3g", "-o", "no_detach,big_writes", self.image, self.mountpoint],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while not os.path.ismount(self.mountpoint):
            if self.daemon.poll() is not None or time.time() > deadline:
                raise SystemExit("make_bench_volume: ntfs-3g did not mount %s" % self.image)
            time.sleep(0.02)
        return self

    def __exit__(self, *_):
        subprocess.run(["umount", self.mountpoint], check=True)
        self.daemon.wait(timeout=300)
        self.daemon.stderr.close()


def fill_with_holes(root):
    """Chunks until the volume is full, then two of every three gone."""
    os.mkdir(os.path.join(root, "filler"))
    pattern = bytes(CHUNK)
    chunks = []
    while True:
        path = os.path.join(root, "filler", "chunk%05d" % len(chunks))
        try:
            with open(path, "wb") as out:
                chunks.append(path)
                out.write(pattern)
        except OSError:
            break
    for i, path in enumerate(chunks):
        if i % 3 != 0:
            os.remove(path)
    return [path for i, path in enumerate(chunks) if i % 3 == 0]


def write_tree(root, files, seed):
    directories, entries = tree(files, seed)
    rng = random.Random(seed + 1)
    manifest = {"directories": directories, "files": {}}
    for directory in directories:
        os.mkdir(os.path.join(root, directory))
    for path, size in entries:
        data = rng.randbytes(size)
        with open(os.path.join(root, path), "wb") as out:
            out.write(data)
        manifest["files"][path] = [size, hashlib.sha256(data).hexdigest()]
    return manifest


def mft_runs(image):
    volume = ntfs_image.Volume(image, 0)
    try:
        data = volume.record(0).first(ntfs_image.ATTR_DATA)
        # A $DATA moved to an extension record: more runs than record 0 holds.
        runs = len(list(data.runs())) if data is not None else -1
        geometry = (volume.boot.total_sectors, volume.cluster_sectors, volume.boot.mft_lcn * volume.cluster_sectors)
    finally:
        volume.close()
    return runs, geometry


def build(work, files):
    image = os.path.join(work, "intact.img")
    with open(image, "wb") as out:
        out.truncate(volume_bytes(files))
    subprocess.run(["mkntfs", "-F", "-q", "-c", "4096", image], check=True, capture_output=True)
    mountpoint = os.path.join(work, "mnt")
    os.mkdir(mountpoint)
    with Mount(image, mountpoint):
        kept = fill_with_holes(mountpoint)
        manifest = write_tree(mountpoint, files, files)
        for path in kept:
            os.remove(path)
        os.rmdir(os.path.join(mountpoint, "filler"))
    os.rmdir(mountpoint)
    runs, (total, cluster, mft) = mft_runs(image)
    with open(os.path.join(work, "manifest.json"), "w") as out:
        json.dump(manifest, out)
    # The volume's last sector holds the boot sector's copy: the range ends
    # there, as the listing gives it.
    with open(os.path.join(work, "volume.txt"), "w") as out:
        out.write("0 %d %d %d %d\n" % (total + 1, cluster, mft, runs))
    damage = os.path.join(TOOLS, "damage_volume.py")
    for kind in ("boot", "boot-mft"):
        subprocess.run([sys.executable, damage, image, os.path.join(work, kind + ".img"), "0", str(total + 1), kind],
                       check=True, capture_output=True)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: make_bench_volume.py CACHE_DIR FILES")
    cache, files = sys.argv[1], int(sys.argv[2])
    with open(os.path.abspath(__file__), "rb") as tool:
        key = hashlib.sha256(tool.read()).hexdigest()[:12]
    place = os.path.join(cache, "bench-%d-%s" % (files, key))
    if not os.path.isdir(place):
        os.makedirs(cache, exist_ok=True)
        work = tempfile.mkdtemp(prefix="building-%d-" % files, dir=cache)
        try:
            build(work, files)
            try:
                os.rename(work, place)
            except OSError:
                if not os.path.isdir(place):
                    raise  # another caller built it meanwhile, else a failure
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print(place)


if __name__ == "__main__":
    main()
