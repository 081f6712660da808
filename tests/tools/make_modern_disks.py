#!/usr/bin/env python3
"""Builds the disks of today's hardware with mkntfs and ntfs-3g, once, into a cache.

    make_modern_disks.py build CACHE_DIR
    make_modern_disks.py damage SOURCE COPY SECTOR_BYTES START END [--keep-backup]
    make_modern_disks.py hash IMAGE

build prints the directory that holds the finished images, named by a hash
of this tool and of mkntfs and ntfs-3g, only ever seen complete (built
beside it and renamed into place; parallel callers wait on a lock). It
holds, besides the images and one manifest per volume, disks.txt with one
line per volume:

    name image sector_bytes start end cluster_sectors mft_offset manifest

with every number in the drive's own sectors (end exclusive) and the paths
relative to the directory. The volumes:

  4kn-bare     a volume of 4096-byte sectors (mkntfs -s 4096), the whole image
  4kn-mbr      the same inside a master boot record counting 4096-byte sectors
  4kn-gpt      the same inside a GUID partition table of 4096-byte sectors
  512e-4k      512-byte sectors and 4096-byte MFT records (mkntfs writes no
               such volume: its 4096-byte-sector volume is told to count in
               512-byte sectors, which ntfs-3g then fills)
  across-2tib  in a sparse GPT image of 3 TiB, a volume from 64 MiB below
               2 TiB to 64 MiB past it, with files on both sides
  beyond-2tib  in the same image, a volume from 2.2 TiB on
  c2m          clusters of 2 MiB

Every volume holds a small tree written through ntfs-3g, the same for
each: nested directories, names beyond ASCII, files around the cluster
size, a sparse file, a directory of many entries, and set times.

damage copies SOURCE (sparse) to COPY and zeroes in the copy, for the
volume from START to END (sectors of SECTOR_BYTES): the boot sector and its
backup in the volume's last sector (the backup stays with --keep-backup),
the MFT's record 0 and the first cluster of $MFTMirr (the four records it
keeps, and more when a cluster is larger), as the boot sector says before
it is zeroed.

hash prints the SHA-256 of an image's data and where it lies, reading only
what is not a hole, so that a sparse image of terabytes is hashed quickly.
"""

import concurrent.futures
import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_cache  # noqa: E402

SEED = 20
MIB = 1 << 20
TIB = 1 << 40
CARRIED_ATTRIBUTES = 0x27  # read-only, hidden, system, archive
# The metadata files mkntfs makes at the root; a recovered tree may hold them.
SYSTEM_ENTRIES = ["$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$Extend", "$LogFile", "$MFTMirr",
                  "$Secure", "$UpCase", "$Volume"]
BASIC_DATA = bytes.fromhex("a2a0d0ebe5b9334487c068b6b72699c7")
LINUX_DATA = bytes.fromhex("af3dc60f838472478e793d69d8477de4")


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(command), result.returncode,
                                                      result.stdout, result.stderr))
    return result.stdout


def tools_key():
    digest = hashlib.sha256()
    here = os.path.dirname(os.path.abspath(__file__))
    for tool in ("make_modern_disks.py", "build_cache.py"):
        with open(os.path.join(here, tool), "rb") as source:
            digest.update(source.read())
    for tool in (["mkntfs", "--version"], ["ntfs-3g", "--version"]):
        version = subprocess.run(tool, capture_output=True)
        digest.update(version.stdout + version.stderr)
    return digest.hexdigest()[:16]


# ---- the tree ---------------------------------------------------------------

class Mount:
    """An ntfs-3g mount of a volume file, kept in the foreground so its end is known."""

    def __init__(self, image):
        self.image = image
        self.point = tempfile.mkdtemp(prefix="modern-disk-")
        self.daemon = subprocess.Popen(["ntfs-3g", "-o", "no_detach", image, self.point],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while not os.path.ismount(self.point):
            if self.daemon.poll() is not None or time.time() > deadline:
                raise RuntimeError("ntfs-3g did not mount %s: %s"
                                   % (image, self.daemon.stderr.read().decode(errors="replace")))
            time.sleep(0.02)

    def close(self):
        subprocess.run(["umount", self.point], check=True)
        # ntfs-3g writes the last of the volume after the kernel let go.
        self.daemon.wait(timeout=120)
        self.daemon.stderr.close()
        os.rmdir(self.point)


class Tree:
    def __init__(self, root, cluster_bytes, rng):
        self.root = root
        self.cluster = cluster_bytes
        self.rng = rng
        self.files = {}
        self.directories = []

    def full(self, path):
        return os.path.join(self.root, path)

    def mkdir(self, path):
        parts = path.split("/")
        for i in range(1, len(parts) + 1):
            partial = "/".join(parts[:i])
            if partial not in self.directories:
                os.mkdir(self.full(partial))
                self.directories.append(partial)

    def write(self, path, content):
        if "/" in path:
            self.mkdir(path.rsplit("/", 1)[0])
        with open(self.full(path), "wb") as out:
            out.write(content)
        self.files[path] = content

    def sparse(self, path, hole, tail):
        """A file of `hole` bytes never written, then `tail`."""
        self.mkdir(path.rsplit("/", 1)[0])
        with open(self.full(path), "wb") as out:
            out.seek(hole)
            out.write(tail)
        self.files[path] = bytes(hole) + tail

    def data(self, size):
        return self.rng.randbytes(size)

    def build(self, prefix=""):
        c = self.cluster
        self.write(prefix + "readme.txt", b"A small file, kept in its record.\n" * 4)
        self.write(prefix + "empty.txt", b"")
        self.write(prefix + "docs/report.txt", b"".join(b"line %05d of the report\n" % i
                                                        for i in range(300)))
        self.write(prefix + "docs/deep/a/b/c/leaf.bin", self.data(c + 1))
        self.write(prefix + "media/exact cluster.bin", self.data(c))
        self.write(prefix + "media/three clusters and more.bin", self.data(3 * c + 100))
        self.write(prefix + "names/caf\u00e9/men\u00fc.txt", "caf\u00e9 cr\u00e8me\n".encode())
        self.write(prefix + "names/\u65e5\u672c\u8a9e.txt", "\u65e5\u672c\u8a9e\n".encode())
        self.sparse(prefix + "sparse/holes.bin", 4 * c, self.data(1000))
        for i in range(40):
            self.write(prefix + "many/entry %02d.txt" % i, b"entry %d\n" % i * (i + 1))
        self.mkdir(prefix + "empty dir")

    def finish(self):
        """Sets every file's times and returns the manifest."""
        files = []
        for path in sorted(self.files):
            mtime = self.rng.randrange(10**15, 2 * 10**18) // 100 * 100
            atime = self.rng.randrange(10**15, 2 * 10**18) // 100 * 100
            os.utime(self.full(path), ns=(atime, mtime))
        for path in sorted(self.files):
            content = self.files[path]
            with open(self.full(path), "rb") as back:
                if back.read() != content:
                    raise RuntimeError("%s does not read back as written" % path)
            info = os.stat(self.full(path))
            files.append({
                "path": path,
                "size": len(content),
                "sha256": hashlib.sha256(content).hexdigest(),
                "blocks": [hashlib.sha1(content[i:i + 65536]).hexdigest()[:16]
                           for i in range(0, len(content), 65536)],
                "mtime_ns": info.st_mtime_ns,
                "atime_ns": info.st_atime_ns,
                "attributes": attributes(self.full(path)),
                "record": info.st_ino,
            })
        directories = [{"path": path, "attributes": attributes(self.full(path)),
                        "record": os.stat(self.full(path)).st_ino}
                       for path in sorted(self.directories)]
        return {"cluster_bytes": self.cluster, "files": files, "directories": directories,
                "absent": [], "system_entries": [{"path": name, "directory": name == "$Extend"}
                                                 for name in SYSTEM_ENTRIES],
                "mft_first_extent_records": 0}


def attributes(path):
    value = os.getxattr(path, "system.ntfs_attrib_be")
    return int.from_bytes(value, "big") & CARRIED_ATTRIBUTES


# ---- volumes and tables ---------------------------------------------------

def boot_sector(volume):
    with open(volume, "rb") as source:
        return bytearray(source.read(512))


def geometry(boot):
    """Sector bytes, cluster bytes, MFT cluster, mirror cluster, record bytes, volume sectors."""
    sector_bytes = struct.unpack_from("<H", boot, 0x0B)[0]
    code = boot[0x0D]
    cluster_bytes = sector_bytes * (code if code <= 0x80 else 1 << (256 - code))
    per_record = struct.unpack_from("<b", boot, 0x40)[0]
    record_bytes = per_record * cluster_bytes if per_record > 0 else 1 << -per_record
    return (sector_bytes, cluster_bytes, struct.unpack_from("<Q", boot, 0x30)[0],
            struct.unpack_from("<Q", boot, 0x38)[0], record_bytes,
            struct.unpack_from("<Q", boot, 0x28)[0] + 1)


def make_volume(path, volume_bytes, sector_bytes, cluster_bytes, start):
    with open(path, "wb") as out:
        out.truncate(volume_bytes)
    run(["mkntfs", "-F", "-q", "-s", str(sector_bytes), "-c", str(cluster_bytes), "-p",
         str(start if start < 1 << 32 else 0), "-H", "255", "-S", "63", path])


def as_512_byte_sectors(path):
    """Makes a volume of 4096-byte sectors count in sectors of 512 bytes."""
    with open(path, "r+b") as volume:
        boot = bytearray(volume.read(512))
        sectors = struct.unpack_from("<Q", boot, 0x28)[0] + 1
        struct.pack_into("<H", boot, 0x0B, 512)
        boot[0x0D] *= 8
        struct.pack_into("<Q", boot, 0x28, sectors * 8 - 1)
        volume.seek(0)
        volume.write(boot)
        # The backup moves from the last sector of 4096 bytes to the last of 512.
        volume.seek((sectors - 1) * 4096)
        volume.write(bytes(512))
        volume.seek(sectors * 4096 - 512)
        volume.write(boot)


def fill(path, cluster_bytes, name, across_bytes=None):
    """Writes the tree; with `across_bytes`, half of it below that byte of the
    volume and half beyond, and checks that both halves landed there."""
    mount = Mount(path)
    try:
        tree = Tree(mount.point, cluster_bytes, random.Random("%d %s" % (SEED, name)))
        if across_bytes is None:
            tree.build()
        else:
            tree.build("low/")
            # Room below the line taken up, so that what follows lands past it.
            filler = os.path.join(mount.point, "filler")
            with open(filler, "wb") as out:
                out.write(bytes(across_bytes))
            tree.build("high/")
            os.remove(filler)
        manifest = tree.finish()
    finally:
        mount.close()
    return manifest


def first_cluster(image, offset_sectors, record, sector_bytes):
    """The first cluster of record `record`'s data, as The Sleuth Kit's istat reads it."""
    text = run(["istat", "-b", str(sector_bytes), "-o", str(offset_sectors), image, str(record)])
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if line.startswith("Type: $DATA (128-") and index + 1 < len(lines):
            values = lines[index + 1].split()
            if values and values[0].isdigit():
                return int(values[0])
    return None


def place(image, volume, offset):
    """Copies the volume's data into the image at byte `offset`, leaving its holes."""
    with open(volume, "rb") as source, open(image, "r+b") as target:
        position = 0
        while True:
            chunk = source.read(MIB)
            if not chunk:
                break
            if any(chunk):
                target.seek(offset + position)
                target.write(chunk)
            position += len(chunk)


def mbr(entries):
    sector = bytearray(512)
    for i, (kind, first, count) in enumerate(entries):
        struct.pack_into("<B3xII", sector, 0x1BE + 16 * i + 4, kind, first, count)
    sector[510:512] = b"\x55\xaa"
    return bytes(sector)


def gpt(image, sector_bytes, drive_sectors, partitions):
    """Writes a protective MBR and both GUID partition tables; `partitions` are
    (type GUID, first, last) in sectors of `sector_bytes`."""
    array = bytearray(128 * 128)
    for i, (kind, first, last) in enumerate(partitions):
        struct.pack_into("<16s16sQQ", array, 128 * i, kind, struct.pack("<QQ", i + 1, SEED), first,
                         last)
    array_sectors = len(array) // sector_bytes
    last = drive_sectors - 1

    def header(mine, other, array_lba):
        fields = bytearray(sector_bytes)
        struct.pack_into("<8sIIIIQQQQ16sQIII", fields, 0, b"EFI PART", 0x10000, 92, 0, 0, mine,
                         other, 2 + array_sectors, last - 1 - array_sectors, bytes(range(16)),
                         array_lba, 128, 128, zlib.crc32(array))
        struct.pack_into("<I", fields, 16, zlib.crc32(bytes(fields[:92])))
        return bytes(fields)

    with open(image, "r+b") as out:
        out.write(mbr([(0xEE, 1, min(drive_sectors - 1, 0xFFFFFFFF))]))
        for lba, content in ((1, header(1, last, 2)), (2, array),
                             (last - array_sectors, array),
                             (last, header(last, 1, last - array_sectors))):
            out.seek(lba * sector_bytes)
            out.write(content)


def build_volume(work, disk):
    """Builds one image; returns the rows of the volumes in it."""
    name = disk["name"]
    image = os.path.join(work, disk["image"])
    rows = []
    for volume in disk["volumes"]:
        path = os.path.join(work, volume["name"] + ".volume")
        sector_bytes = volume.get("format_sector_bytes", disk["sector_bytes"])
        make_volume(path, volume["bytes"], sector_bytes, volume["cluster_bytes"], volume["start"])
        if volume.get("as_512"):
            as_512_byte_sectors(path)
        manifest = fill(path, volume["cluster_bytes"], volume["name"], volume.get("across_bytes"))
        manifest["volume"] = volume["name"]
        manifest_path = os.path.join(work, volume["name"] + ".json")
        with open(manifest_path, "w", encoding="utf-8") as out:
            json.dump(manifest, out, ensure_ascii=False, indent=1)
        volume_sector_bytes, cluster_bytes, mft_cluster, _, _, _ = geometry(boot_sector(path))
        drive_sector_bytes = disk["sector_bytes"]
        assert volume_sector_bytes == drive_sector_bytes, name
        if disk["image"] == volume["name"] + ".volume":
            image = path
        else:
            place(image, path, volume["start"] * drive_sector_bytes)
            os.remove(path)
        start = volume["start"]
        rows.append((volume["name"], os.path.basename(image), drive_sector_bytes, start,
                     start + volume["bytes"] // drive_sector_bytes, cluster_bytes // drive_sector_bytes,
                     mft_cluster * cluster_bytes // drive_sector_bytes, os.path.basename(manifest_path)))
    return rows


def check_across(image, row, boundary_sector):
    """Files of the volume across the line must have data on both sides of it."""
    name, _image, sector_bytes, start, _end, cluster_sectors, _mft, manifest_path = row
    with open(os.path.join(os.path.dirname(image), manifest_path), encoding="utf-8") as source:
        manifest = json.load(source)
    sides = set()
    for entry in manifest["files"]:
        if entry["size"] > 4096 and "sparse" not in entry["path"]:
            cluster = first_cluster(image, start, entry["record"], sector_bytes)
            if cluster is not None:
                sides.add(start + cluster * cluster_sectors >= boundary_sector)
    if sides != {False, True}:
        raise RuntimeError("%s: the files do not lie on both sides of sector %d" % (name, boundary_sector))


def specs():
    two_tib = 2 * TIB // 512
    beyond = 4724464128  # 2.2 TiB, in sectors of 512 bytes
    disk_4k = 72 * MIB // 4096
    return [
        {"name": "4kn-bare", "image": "4kn-bare.volume", "sector_bytes": 4096, "layout": None,
         "volumes": [{"name": "4kn-bare", "bytes": 64 * MIB, "cluster_bytes": 4096, "start": 0}]},
        {"name": "4kn-mbr", "image": "4kn-mbr.img", "sector_bytes": 4096, "bytes": 72 * MIB,
         "layout": ("mbr", [(0x07, 256, 64 * MIB // 4096)]),
         "volumes": [{"name": "4kn-mbr", "bytes": 64 * MIB, "cluster_bytes": 4096, "start": 256}]},
        {"name": "4kn-gpt", "image": "4kn-gpt.img", "sector_bytes": 4096, "bytes": 72 * MIB,
         "layout": ("gpt", [(LINUX_DATA, 16, 143), (BASIC_DATA, 256, 256 + 64 * MIB // 4096 - 1)],
                    disk_4k),
         "volumes": [{"name": "4kn-gpt", "bytes": 64 * MIB, "cluster_bytes": 8192, "start": 256}]},
        {"name": "512e-4k", "image": "512e-4k.volume", "sector_bytes": 512, "layout": None,
         "volumes": [{"name": "512e-4k", "bytes": 64 * MIB, "cluster_bytes": 4096, "start": 0,
                      "format_sector_bytes": 4096, "as_512": True}]},
        {"name": "3tib", "image": "3tib-gpt.img", "sector_bytes": 512, "bytes": 3 * TIB,
         "layout": ("gpt", [(BASIC_DATA, two_tib - 131072, two_tib + 131071),
                            (BASIC_DATA, beyond, beyond + 131071)], 3 * TIB // 512),
         "volumes": [{"name": "across-2tib", "bytes": 128 * MIB, "cluster_bytes": 4096,
                      "start": two_tib - 131072, "across_bytes": 72 * MIB},
                     {"name": "beyond-2tib", "bytes": 64 * MIB, "cluster_bytes": 4096,
                      "start": beyond}]},
        {"name": "c2m", "image": "c2m.volume", "sector_bytes": 512, "layout": None,
         "volumes": [{"name": "c2m", "bytes": 512 * MIB, "cluster_bytes": 2 * MIB, "start": 0}]},
    ]


def build_image(work, disk):
    image = os.path.join(work, disk["image"])
    if disk["layout"] is not None:
        with open(image, "wb") as out:
            out.truncate(disk["bytes"])
        kind = disk["layout"][0]
        if kind == "mbr":
            with open(image, "r+b") as out:
                out.write(mbr(disk["layout"][1]))
        else:
            gpt(image, disk["sector_bytes"], disk["layout"][2], disk["layout"][1])
    rows = build_volume(work, disk)
    # What mkntfs and ntfs-3g left as zeros need not take room.
    run(["fallocate", "--dig-holes", os.path.join(work, rows[0][1])])
    if disk["name"] == "3tib":
        check_across(image, rows[0], 2 * TIB // 512)
    return rows


def build(work):
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda disk: build_image(work, disk), specs()))
    with open(os.path.join(work, "disks.txt"), "w") as out:
        for rows in results:
            for row in rows:
                out.write(" ".join(str(value) for value in row) + "\n")


# ---- damage -------------------------------------------------------------

def damage(source, copy, sector_bytes, start, end, keep_backup):
    with open(source, "rb") as image:
        image.seek(start * sector_bytes)
        boot = image.read(512)
        image.seek((end - 1) * sector_bytes)
        if image.read(512) != boot:
            raise SystemExit("damage: sector %d holds no copy of the boot sector" % (end - 1))
    _sectors, cluster_bytes, mft, mirror, record_bytes, _volume = geometry(bytearray(boot))
    base = start * sector_bytes
    ranges = [(base, sector_bytes, "boot sector"),
              (base + mft * cluster_bytes, record_bytes, "record 0 ($MFT)"),
              (base + mirror * cluster_bytes, max(cluster_bytes, 4 * record_bytes), "$MFTMirr")]
    if not keep_backup:
        ranges.append(((end - 1) * sector_bytes, sector_bytes, "backup boot sector"))
    subprocess.run(["cp", "--sparse=always", source, copy], check=True)
    with open(copy, "r+b") as image:
        for offset, length, what in ranges:
            image.seek(offset)
            image.write(bytes(length))
            print("zeroed bytes %d to %d: %s" % (offset, offset + length, what))
    return 0


def sparse_hash(path):
    """SHA-256 of the file's data regions and where they lie, read around its holes."""
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        end = os.fstat(source.fileno()).st_size
        digest.update(str(end).encode())
        offset = 0
        while offset < end:
            try:
                offset = os.lseek(source.fileno(), offset, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(source.fileno(), offset, os.SEEK_HOLE)
            source.seek(offset)
            digest.update(str(offset).encode())
            while offset < hole:
                chunk = source.read(min(MIB, hole - offset))
                digest.update(chunk)
                offset += len(chunk)
    print(digest.hexdigest())
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "build":
        return build_cache.build_once(sys.argv[2], tools_key(), build)
    if len(sys.argv) == 3 and sys.argv[1] == "hash":
        return sparse_hash(sys.argv[2])
    keep_backup = sys.argv[-1] == "--keep-backup"
    arguments = sys.argv[:-1] if keep_backup else sys.argv
    if len(arguments) == 7 and arguments[1] == "damage":
        return damage(arguments[2], arguments[3], *(int(value) for value in arguments[4:]),
                      keep_backup)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
