#!/usr/bin/env python3
"""Builds the volumes of deleted files with mkntfs and ntfs-3g, once, into a cache.

    make_deleted_volume.py CACHE_DIR

Prints the directory that holds the finished images, as make_volume.py
does (the same cache rules: named by a hash of the tools, built beside it
and renamed into place, parallel callers wait on a lock). volumes.txt has
one line per volume in make_volume.py's format.

Each volume holds a live tree and files and directories deleted in the
ways that matter to a recovery of deleted files, written through ntfs-3g
mounts (some shapes need a new mount: ntfs-3g hands out records and
clusters onwards from the last ones within one mount, and from the first
free ones after a new mount):

- deleted files in a live directory and at the root, resident, empty,
  sparse, fragmented, compressed, hidden; a deleted directory inside a
  deleted directory; a deleted file beside a live one of its name;
- a directory deleted with its files, whose record a later file took: its
  files have no parent to tell their path;
- a deleted file whose clusters a later file took in part (the volume was
  full but for them), another whose clusters the later file took whole.

The manifest (JSON) has "live": the live files as make_tree.py lists them
(path, size, sha256, mtime_ns), and "deleted": for each deleted file its
expected path in the recovered tree ("[deleted]/..." or
"[deleted]/[lost]/..."), its record number, the sha256 and size of what a
recovery must give (its content with the clusters that a live file now
holds as zeros; for a compressed file whole units), whether any cluster
was reused, its mtime_ns and attribute bits; "deleted_directories": the
deleted directories' expected paths. The build checks its own work: the
records are not in use, the taken record belongs to the later file, the
reuse is as planned, and The Sleuth Kit (fls -rd, icat) sees each deleted
file at the same path with the same bytes where no cluster was reused.
"""

import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_cache  # noqa: E402
import ntfs_image  # noqa: E402

SECTOR = 512
BLOCK_HASH_BYTES = 65536  # as compare_tree.py describes a difference
VOLUME_SECTORS = 24 * 2048  # 24 MiB
COMPRESSED_ATTRIBUTE = 0x800
CARRIED_ATTRIBUTES = 0x27
TOOLS = ["make_deleted_volume.py", "ntfs_image.py", "build_cache.py"]
LARGEST_COMPRESSED_CLUSTER = 4096

# name, cluster bytes
VOLUMES = [("d1024", 1024), ("d4096", 4096), ("d65536", 65536)]


def run(command, **options):
    result = subprocess.run(command, capture_output=True, **options)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(command), result.returncode,
                                                      result.stdout.decode(errors="replace"),
                                                      result.stderr.decode(errors="replace")))
    return result.stdout


class Mount:
    def __init__(self, image, mountpoint, compression):
        self.image = image
        self.mountpoint = mountpoint
        self.options = "no_detach,compression" if compression else "no_detach"
        self.daemon = None

    def __enter__(self):
        self.daemon = subprocess.Popen(["ntfs-3g", "-o", self.options, self.image, self.mountpoint],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while not os.path.ismount(self.mountpoint):
            if self.daemon.poll() is not None or time.time() > deadline:
                raise RuntimeError("ntfs-3g did not mount %s: %s"
                                   % (self.image, self.daemon.stderr.read().decode(errors="replace")))
            time.sleep(0.02)
        return self

    def __exit__(self, *_exception):
        subprocess.run(["umount", self.mountpoint], check=True)
        self.daemon.wait(timeout=120)
        self.daemon.stderr.close()


def text(size, rng):
    words = ["deleted", "record", "cluster", "bitmap", "parent", "sequence", "free", "taken"]
    out = []
    length = 0
    while length < size:
        line = "%06d %s\n" % (len(out), " ".join(rng.choice(words) for _i in range(5)))
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


class DeletedTree:
    def __init__(self, image, mountpoint, cluster, seed):
        self.image = image
        self.mountpoint = mountpoint
        self.cluster = cluster
        self.compression = cluster <= LARGEST_COMPRESSED_CLUSTER
        self.rng = random.Random(seed)
        self.live = {}        # path -> content
        self.deleted = {}     # path as written -> {"content", "record", "expected", ...}
        self.deleted_directories = []  # expected paths
        self.times = {}       # live path -> (atime_ns, mtime_ns)
        self.records = {}

    def full(self, path):
        return os.path.join(self.mountpoint, path)

    def mount(self):
        return Mount(self.image, self.mountpoint, self.compression)

    def write(self, path, content, live=True):
        if "/" in path:
            os.makedirs(self.full(path.rsplit("/", 1)[0]), exist_ok=True)
        with open(self.full(path), "wb") as out:
            out.write(content)
        if live:
            self.live[path] = content
        self.records[path] = os.stat(self.full(path)).st_ino
        return content

    def mark(self, path, content, expected=None):
        """Notes a file that is to be deleted and where it must come back."""
        self.deleted[path] = {"content": content, "record": os.stat(self.full(path)).st_ino,
                              "expected": "[deleted]/" + (expected or path)}

    def stamp(self, path, bits=None, live=False):
        """Sets random times (and the bits) of a live file, or of one to be deleted."""
        seconds = self.rng.randrange(315532800, 1900000000)
        mtime = seconds * 10**9 + self.rng.randrange(0, 10**7) * 100
        atime = mtime + self.rng.randrange(1, 10**6) * 10**9
        os.utime(self.full(path), ns=(atime, mtime))
        if bits is not None:
            os.setxattr(self.full(path), "system.ntfs_attrib_be", bits.to_bytes(4, "big"))
        if path in self.deleted and not live:
            self.deleted[path]["times"] = (atime, mtime)
            # As the volume keeps them: ntfs-3g sets the archive bit itself.
            raw = os.getxattr(self.full(path), "system.ntfs_attrib_be")
            self.deleted[path]["bits"] = int.from_bytes(raw, "big")
        else:
            self.times[path] = (atime, mtime)

    def fill_up(self, path):
        """Appends to `path` until no cluster is left."""
        descriptor = os.open(self.full(path), os.O_WRONLY | os.O_APPEND)
        try:
            for size in (1 << 16, self.cluster, 512):
                block = bytes(size)
                while True:
                    try:
                        if os.write(descriptor, block) < size:
                            break
                    except OSError:
                        break
        finally:
            os.close(descriptor)

    def session_one(self):
        rng = self.rng
        with self.mount():
            # First of all, so that its record is the lowest one freed.
            os.mkdir(self.full("lost parent"))
            orphan = self.write("lost parent/orphan.txt", rng.randbytes(90), live=False)
            orphan_big = self.write("lost parent/orphan big.bin", rng.randbytes(30000), live=False)
            self.mark("lost parent/orphan.txt", orphan, "[lost]/orphan.txt")
            self.mark("lost parent/orphan big.bin", orphan_big, "[lost]/orphan big.bin")
            self.stamp("lost parent/orphan.txt")
            self.stamp("lost parent/orphan big.bin")

            self.write("kept/a.txt", rng.randbytes(200))
            self.write("kept/b.bin", rng.randbytes(40000))
            self.write("kept/nested/c.bin", rng.randbytes(100000))
            self.write("kept/hidden.txt", rng.randbytes(300))
            self.stamp("kept/hidden.txt", 0x02, live=True)

            gone = {
                "deleted here/gone.bin": rng.randbytes(50000),
                "deleted here/gone small.txt": rng.randbytes(10),
                "deleted here/gone empty": b"",
                "deleted here/gone hidden.bin": rng.randbytes(8000),
                "gone dir/inside.bin": rng.randbytes(20000),
                "gone dir/sub/deeper.txt": rng.randbytes(3000),
                "gone at root.txt": rng.randbytes(5000),
            }
            for path, content in gone.items():
                self.write(path, content, live=False)
            sparse = bytearray(1048576)
            sparse[0:5000] = rng.randbytes(5000)
            sparse[600000:607000] = rng.randbytes(7000)
            with open(self.full("deleted here/gone sparse.bin"), "wb") as out:
                out.write(sparse[0:5000])
                out.seek(600000)
                out.write(sparse[600000:607000])
                out.truncate(len(sparse))
            gone["deleted here/gone sparse.bin"] = bytes(sparse)
            # Spacers between pieces of room that a file will fill later.
            for index in range(8):
                self.write("kept/spacer %d.bin" % index, rng.randbytes(2 * self.cluster))
                self.write("kept/room %d.bin" % index, rng.randbytes(3 * self.cluster))
            self.write("deleted here/gone fragmented.bin", b"", live=False)
            if self.compression:
                os.mkdir(self.full("packed"))
                os.setxattr(self.full("packed"), "system.ntfs_attrib_be",
                            COMPRESSED_ATTRIBUTE.to_bytes(4, "big"))
                self.write("packed/kept packed.txt", text(50000, rng))
                gone["packed/gone packed.txt"] = self.write("packed/gone packed.txt",
                                                            text(100000, rng), live=False)
            for path, content in gone.items():
                self.mark(path, content)
            for path in gone:
                self.stamp(path, 0x03 if path.endswith("hidden.bin") else None)
            self.deleted_directories += ["[deleted]/gone dir", "[deleted]/gone dir/sub"]

            # A name deleted and written again: the old one under [deleted]
            # (the new one made first, so that it gets a record of its own).
            old = self.write("same name/twice.txt", rng.randbytes(700), live=False)
            self.mark("same name/twice.txt", old)
            self.stamp("same name/twice.txt")
            self.write("same name/new twice.txt", rng.randbytes(800), live=False)

            self.write("reused/overwritten.bin", rng.randbytes(24 * self.cluster + 10), live=False)
            self.write("reused/wholly overwritten.bin", rng.randbytes(3 * self.cluster), live=False)
            self.write("reused/newcomer.bin", b"")
            self.write("reused/newcomer two.bin", b"")
            self.write("filler", b"")
            for path in ["reused/overwritten.bin", "reused/wholly overwritten.bin"]:
                self.mark(path, open(self.full(path), "rb").read())
                self.stamp(path)

            # Every free cluster filled, so that what a deleted file frees is
            # all there is for the file written after it.
            self.fill_up("filler")
            for index in range(8):
                os.truncate(self.full("kept/room %d.bin" % index), 0)
                self.live["kept/room %d.bin" % index] = b""
            pieces = rng.randbytes(24 * self.cluster - 1000)
            self.write("deleted here/gone fragmented.bin", pieces, live=False)
            self.mark("deleted here/gone fragmented.bin", pieces)
            self.stamp("deleted here/gone fragmented.bin")
            os.remove(self.full("reused/wholly overwritten.bin"))
            self.write("reused/newcomer two.bin", rng.randbytes(3 * self.cluster))
            os.remove(self.full("reused/overwritten.bin"))
            self.write("reused/newcomer.bin", rng.randbytes(12 * self.cluster))
            with open(self.full("filler"), "r+b") as out:
                out.truncate(0)
            self.live["filler"] = b""
            os.remove(self.full("same name/twice.txt"))
            os.rename(self.full("same name/new twice.txt"), self.full("same name/twice.txt"))
            self.live["same name/twice.txt"] = open(self.full("same name/twice.txt"), "rb").read()

            # Last, so that nothing is written over their clusters.
            self.parent_record = os.stat(self.full("lost parent")).st_ino
            os.remove(self.full("lost parent/orphan.txt"))
            os.remove(self.full("lost parent/orphan big.bin"))
            os.rmdir(self.full("lost parent"))

    def session_two(self):
        rng = self.rng
        with self.mount():
            # The first record made after a new mount: the lowest free one,
            # the lost parent's.
            self.write("taker.txt", rng.randbytes(400))
            for path in list(self.deleted):
                if path.startswith(("lost parent/", "reused/", "same name/")):
                    continue
                os.remove(self.full(path))
            os.rmdir(self.full("gone dir/sub"))
            os.rmdir(self.full("gone dir"))
            for path in sorted(self.live):
                if path not in self.times:
                    self.stamp(path, live=True)

    def build(self):
        self.session_one()
        self.session_two()


def bitmap_of(image, start):
    """The volume's $Bitmap as The Sleuth Kit reads it."""
    return run(["icat", "-o", str(start), image, "6"])


def allocated(bitmap, lcn):
    byte = lcn // 8
    return byte < len(bitmap) and bool(bitmap[byte] >> (lcn % 8) & 1)


def expected_content(volume, bitmap, entry):
    """The bytes a recovery must give, and whether a cluster was reused."""
    record = volume.record(entry["record"])
    content = entry["content"]
    data = record.first(ntfs_image.ATTR_DATA) if record is not None else None
    if data is None or not data.non_resident:
        return content, False
    cluster = volume.boot.cluster_bytes
    unit = 1 << data.compression_unit if data.flags & ntfs_image.ATTR_FLAG_COMPRESSED else 1
    needed = (len(content) + cluster - 1) // cluster
    needed = (needed + unit - 1) // unit * unit
    holes = set()
    for vcn, lcn, length in data.runs():
        if lcn is None:
            continue
        for i in range(length):
            if vcn + i < needed and allocated(bitmap, lcn + i):
                holes.add((vcn + i) // unit)
    result = bytearray(content)
    for hole in holes:
        first = hole * unit * cluster
        result[first:first + unit * cluster] = bytes(len(result[first:first + unit * cluster]))
    return bytes(result), bool(holes)


def tsk_paths(image, start):
    """(path, record number) of every name The Sleuth Kit lists, deleted or
    not (a name left in its directory's index shows as not deleted)."""
    listing = run(["fls", "-rp", "-o", str(start), image]).decode("utf-8", "surrogateescape")
    paths = set()
    for line in listing.splitlines():
        head, _tab, path = line.partition(":\t")
        address = head.split()[-1]
        paths.add((path, int(address.split("-")[0].split("(")[0])))
    return paths


def check(tree, image, start):
    problems = []
    volume = ntfs_image.Volume(image, start)
    bitmap = bitmap_of(image, start)
    tsk = tsk_paths(image, start)
    entries = []
    try:
        taken = volume.record(tree.parent_record)
        if taken is None or not taken.in_use or taken.is_directory or \
                [n.name for n in taken.file_names()] != ["taker.txt"]:
            problems.append("the lost parent's record %d is not taker.txt's" % tree.parent_record)
        for path, entry in sorted(tree.deleted.items()):
            record = volume.record(entry["record"])
            if record is None or record.in_use:
                problems.append("%s: record %d is in use or gone" % (path, entry["record"]))
                continue
            content, reused = expected_content(volume, bitmap, entry)
            data = record.first(ntfs_image.ATTR_DATA)
            runs = data.runs() if data is not None else []
            planned = path.startswith("reused/")
            if reused != planned:
                problems.append("%s: reused %s, planned %s" % (path, reused, planned))
            if path == "reused/overwritten.bin" and content == bytes(len(content)):
                problems.append("%s: every cluster was reused, not some" % path)
            if path == "reused/wholly overwritten.bin" and content != bytes(len(content)):
                problems.append("%s: not every cluster was reused" % path)
            if path.endswith("fragmented.bin") and len(runs) < 3:
                problems.append("%s has %d runs" % (path, len(runs)))
            if path.startswith("packed/") and not (data.flags & ntfs_image.ATTR_FLAG_COMPRESSED):
                problems.append("%s is not compressed" % path)
            # The Sleuth Kit's view: the same path (orphans in its own
            # folder) and, where nothing was reused, the same bytes.
            tsk_path = path if not entry["expected"].startswith("[deleted]/[lost]/") else \
                "$OrphanFiles/" + path.rsplit("/", 1)[-1]
            if (tsk_path, entry["record"]) not in tsk:
                problems.append("%s: fls -r lists it as %r" % (path, [p for p, r in tsk
                                                                     if r == entry["record"]]))
            if not reused and not path.startswith("packed/"):
                icat = run(["icat", "-o", str(start), image, str(entry["record"])])
                if icat != entry["content"]:
                    problems.append("%s: icat reads %d other bytes" % (path, len(icat)))
            atime, mtime = entry["times"]
            entries.append({
                "path": entry["expected"],
                "record": entry["record"],
                "size": len(content),
                "sha256": hashlib.sha256(content).hexdigest(),
                "blocks": [hashlib.sha1(content[i:i + BLOCK_HASH_BYTES]).hexdigest()[:16]
                           for i in range(0, len(content), BLOCK_HASH_BYTES)],
                "reused": reused,
                "mtime_ns": mtime,
                "atime_ns": atime,
                "attributes": entry.get("bits", 0) & CARRIED_ATTRIBUTES,
            })
    finally:
        volume.close()
    if problems:
        raise RuntimeError("; ".join(problems))
    live = []
    for path, content in sorted(tree.live.items()):
        live.append({"path": path, "size": len(content),
                     "sha256": hashlib.sha256(content).hexdigest(),
                     "mtime_ns": tree.times[path][1]})
    return {"cluster_bytes": tree.cluster, "live": live, "deleted": entries,
            "deleted_directories": tree.deleted_directories}


def build_volume(work, name, cluster, seed):
    image = os.path.join(work, name + ".volume")
    with open(image, "wb") as out:
        out.truncate(VOLUME_SECTORS * SECTOR)
    run(["mkntfs", "-F", "-q", "-c", str(cluster), "-s", str(SECTOR), "-p", "0",
         "-H", "255", "-S", "63", "-L", name, image])
    with tempfile.TemporaryDirectory(prefix="deleted-tree-") as mountpoint:
        tree = DeletedTree(image, mountpoint, cluster, seed)
        tree.build()
    manifest = check(tree, image, 0)
    manifest["volume"] = name
    manifest_path = os.path.join(work, name + ".json")
    with open(manifest_path, "w", encoding="utf-8") as out:
        json.dump(manifest, out, ensure_ascii=False, indent=1)
    boot = ntfs_image.BootSector(ntfs_image.find_boot_sector(image, 0))
    return (name, os.path.basename(image), 0, VOLUME_SECTORS, boot.sectors_per_cluster,
            boot.mft_lcn * boot.sectors_per_cluster, os.path.basename(manifest_path))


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


def build(work):
    rows = [build_volume(work, name, cluster, 11 + index)
            for index, (name, cluster) in enumerate(VOLUMES)]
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
