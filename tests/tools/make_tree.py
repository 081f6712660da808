#!/usr/bin/env python3
"""Writes the acceptance tree into a directory, normally a mounted NTFS volume.

    make_tree.py SEED IMAGE MANIFEST [--mft-extents] [--compression]

IMAGE is a volume that mkntfs has made; the tree is written through an
ntfs-3g mount of it, which this tool makes and ends itself (some steps look
at where ntfs-3g put things, between two mounts). The tree is the same for a seed on every volume; only where it lands on the
disk differs. It is written in phases, because some shapes can only be made
on the volume itself:

1. a file of 512-byte blocks that begin with "FILE", written first so its
   record comes before its clusters (another one comes last);
2. room in the MFT (records made and deleted at once, so the MFT grows in
   one piece while nothing else lies behind it), or, with --mft-extents, the
   opposite: the space behind the MFT filled first, so that the MFT must
   grow into extents elsewhere;
3. fragmented files: the free space filled with chunks, every other chunk
   (in the order of their places on the disk) deleted, then several files
   grown in turns into the holes, one of them deleted and another grown
   into the holes it left;
4. everything else: deep directories, hostile names, sizes around the
   resident limit and the cluster size, large and sparse files, a hard link,
   deleted files; with --compression (ntfs-3g compresses only with clusters
   of 4096 bytes or less) also a directory with the compressed bit, whose
   files ntfs-3g stores in LZNT1 units: text, text with zeros inside,
   random bytes, the two by turns, holes;
5. attribute bits through system.ntfs_attrib_be, then the times, last.

The manifest (JSON) tells what each entry must be after recovery. Every
name is one that the Windows build keeps as it is (no character Win32
refuses, no trailing dot or blank, no device name, no two names of a
directory that differ only in case): the tool refuses to write others, so
that both builds must bring the tree back at the same paths.
"""

import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfs_image  # noqa: E402

BLOCK_HASH_BYTES = 65536
CARRIED_ATTRIBUTES = 0x27  # read-only, hidden, system, archive
COMPRESSED_ATTRIBUTE = 0x800
WIN32_FORBIDDEN = set('\\/:*?"<>|') | set(chr(code) for code in range(1, 32))
WIN32_DEVICES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | {
    prefix + digit for prefix in ("COM", "LPT") for digit in "0123456789\u00b9\u00b2\u00b3"}
NS_PER_TICK = 100  # NTFS keeps times in 100 ns units

# Seconds and nanoseconds since 1970 of times at landmarks of the range.
LANDMARK_TIMES = {
    "just after 1970.txt": (0, 100),
    "dos epoch 1980.txt": (315532800, 0),
    "last tick of 1999.txt": (946684799, 999999900),
    "leap day 2000.txt": (951782400, 123456700),
    "past 2038.bin": (2147483648, 500),
    "past 2106.txt": (4294967296, 999999900),
    "year 2200.txt": (7258118400, 100),
}


class Mount:
    """An ntfs-3g mount of an image, kept in the foreground so its end is known."""

    def __init__(self, image, mountpoint, compression):
        self.image = image
        self.mountpoint = mountpoint
        self.options = "no_detach,compression" if compression else "no_detach"
        self.daemon = None

    def start(self):
        self.daemon = subprocess.Popen(["ntfs-3g", "-o", self.options, self.image, self.mountpoint],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while not os.path.ismount(self.mountpoint):
            if self.daemon.poll() is not None or time.time() > deadline:
                raise SystemExit("make_tree: ntfs-3g did not mount %s: %s"
                                 % (self.image, self.daemon.stderr.read().decode(errors="replace")))
            time.sleep(0.02)

    def stop(self):
        if self.daemon is None:
            return
        subprocess.run(["umount", self.mountpoint], check=True)
        # ntfs-3g writes the last of the volume after the kernel let go.
        self.daemon.wait(timeout=120)
        self.daemon.stderr.close()
        self.daemon = None


class Tree:
    def __init__(self, mount, seed, mft_extents, compression):
        self.mount = mount
        self.root = mount.mountpoint
        self.rng = random.Random(seed)
        # The compressed directory draws from its own generator, so that
        # the rest of the tree is the same with it and without it.
        self.compressed_rng = random.Random("%d compressed" % seed)
        self.mft_extents = mft_extents
        self.compression = compression
        stat = os.statvfs(self.root)
        self.cluster = stat.f_bsize
        self.files = {}  # path -> content (bytes) as it must read back
        self.links = {}  # path -> every path of the file
        self.directories = []
        self.absent = []
        self.attributes = {}  # path -> bits to set
        self.stored = {}  # path -> "packed" or "plain": how ntfs-3g must store its units
        self.notes = []

    # ---- plumbing --------------------------------------------------------

    def full(self, path):
        return os.path.join(self.root, path)

    def mkdir(self, path):
        os.makedirs(self.full(path), exist_ok=True)
        parts = path.split("/")
        for i in range(1, len(parts) + 1):
            prefix = "/".join(parts[:i])
            if prefix not in self.directories:
                self.directories.append(prefix)

    def parent_of(self, path):
        if "/" in path:
            self.mkdir(path.rsplit("/", 1)[0])

    def data(self, size):
        return self.rng.randbytes(size)

    def write(self, path, content):
        self.parent_of(path)
        with open(self.full(path), "wb") as out:
            out.write(content)
        self.files[path] = bytes(content)

    def append(self, path, content):
        with open(self.full(path), "ab") as out:
            out.write(content)
        self.files[path] = self.files.get(path, b"") + content

    def locate(self, paths):
        """First cluster of each file's data, read from the image between two mounts."""
        records = {path: os.stat(self.full(path)).st_ino for path in paths}
        self.mount.stop()
        volume = ntfs_image.Volume(self.mount.image, 0)
        places = {}
        try:
            for path, number in records.items():
                record = volume.record(number)
                data = record.first(ntfs_image.ATTR_DATA) if record is not None else None
                lcns = [lcn for _vcn, lcn, _length in (data.runs() if data is not None else [])
                        if lcn is not None]
                places[path] = lcns[0] if lcns else -1
            total_clusters = volume.boot.total_sectors // volume.cluster_sectors
        finally:
            volume.close()
        self.mount.start()
        return places, total_clusters

    def remove(self, path):
        os.remove(self.full(path))
        self.files.pop(path, None)
        self.absent.append(path)

    # ---- phase 1 ---------------------------------------------------------

    def file_blocks(self, path, count):
        self.write(path, b"".join(b"FILE" + self.data(508) for _i in range(count)))

    # ---- phase 2 ---------------------------------------------------------

    def reserve_mft(self, count):
        self.mkdir("reserve")
        for i in range(count):
            open(self.full("reserve/r%04d" % i), "wb").close()
        for i in range(count):
            os.remove(self.full("reserve/r%04d" % i))
        os.rmdir(self.full("reserve"))
        self.directories.remove("reserve")

    def fill(self, directory, chunk):
        """Chunk files until the volume is full; returns their paths in order."""
        os.makedirs(self.full(directory), exist_ok=True)
        pattern = bytes(chunk)  # zeros, so the image can give the space back afterwards
        paths = []
        while True:
            path = "%s/chunk%05d" % (directory, len(paths))
            try:
                fd = os.open(self.full(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            except OSError:
                break
            paths.append(path)
            try:
                written = 0
                while written < chunk:
                    written += os.write(fd, pattern[written:])
            except OSError:
                break
            finally:
                try:
                    os.close(fd)
                except OSError:
                    pass
        return paths

    def grow_mft_in_pieces(self):
        """Leaves the MFT in several extents, with records of the tree behind the first."""
        chunk = max(256 * 1024, self.cluster)
        fillers = self.fill("filler", chunk)
        places, total_clusters = self.locate(fillers)
        # The MFT and its zone lie in the first part of the volume: what is
        # kept there bars the MFT from growing in place.
        kept = [path for path in fillers if 0 <= places[path] < total_clusters // 4]
        for path in fillers:
            if path not in kept:
                os.remove(self.full(path))
        self.mkdir("pad")
        for i in range(300):
            self.write("pad/pad %03d.txt" % i, self.data(self.rng.randrange(0, 200)))
        for path in kept:
            os.remove(self.full(path))
        os.rmdir(self.full("filler"))

    # ---- phase 3 ---------------------------------------------------------

    def fragmented(self):
        big = max(256 * 1024, self.cluster)
        small = max(16 * 1024, self.cluster)
        chunks = self.fill("holes", big)
        places, _total = self.locate(chunks)
        chunks.sort(key=lambda path: places[path])
        # A stretch in the middle of the full volume is made free and filled
        # again with small chunks, every other of which then goes: the only
        # free space left is holes of one small chunk each.
        count = min(len(chunks) // 2, (96 * small + big - 1) // big)
        middle = (len(chunks) - count) // 2
        freed = chunks[middle:middle + count]
        for path in freed:
            os.remove(self.full(path))
        smalls = self.fill("holes/small", small)
        places, _total = self.locate(smalls)
        smalls.sort(key=lambda path: places[path])
        for path in smalls[0::2]:
            os.remove(self.full(path))
        self.mkdir("fragmented")
        names = ["fragmented/grown twice.bin", "fragmented/odd pieces.bin",
                 "fragmented/half pieces.bin", "fragmented/deleted between.bin"]
        sizes = [small, small + 77, small // 2 + 333, small]
        for name in names:
            self.write(name, b"")
        for _round in range(12):
            for name, size in zip(names, sizes):
                self.append(name, self.data(size))
        self.remove(names[3])
        for _round in range(12):
            self.append(names[0], self.data(small))
        for path in smalls[1::2] + [p for p in chunks if p not in freed]:
            os.remove(self.full(path))
        os.rmdir(self.full("holes/small"))
        os.rmdir(self.full("holes"))

    # ---- phase 4 ---------------------------------------------------------

    def deep(self):
        path = "deep"
        for level in range(1, 15):
            path += "/level %02d%s" % (level, " ü" if level == 9 else "")
            if level == 7:
                self.write(path + "/halfway.txt", self.data(321))
        self.write(path + "/bottom.txt", self.data(150))
        self.write(path + "/bottom large.bin", self.data(70000))

    def names(self):
        plain = [
            "with space.txt", " leading space.txt", "two  inner  spaces.txt",
            "Grüße aus Köln.txt", "ñandú çà ØÆ.txt", "Ελληνικά αρχεία.txt",
            "Кириллица.txt", "日本語のファイル名.txt", "中文文件.dat", "עברית.txt",
            "emoji 😀 🎉 🚀.txt", "music 𝄞 clef 𝄢.txt", "math 𝔸𝔹ℂ 𝕏.txt",
            "cjk ext-b 𠀀𠀁.txt", "100% sure.txt", "%s%n%d%x%p.txt", "%%literal%%.txt",
            "%1$s %08x.txt", "50%", "dots.in.the.name.tar.gz", ".leading dot",
        ]
        for name in plain:
            self.write("names/" + name, self.data(self.rng.randrange(1, 600)))
        self.write("names/" + "😀" * 60 + ".txt", self.data(2000))
        long_name = "L255 " + "x" * 250
        assert len(long_name) == 255
        self.write("names/" + long_name, self.data(900))
        long_dir = "D" * 255
        self.write("names/" + long_dir + "/inside a long directory.txt", self.data(1500))
        self.write("names/ünïcödé dir 😀/nested file ñ.txt", self.data(77))

    def sizes(self):
        for size in [0, 1, 100, 400, 650, 700, 900, 1023, 1024, 1025, 4095, 4096, 4097,
                     65535, 65536, 65537, 100000, 1048577]:
            self.write("sizes/%07d bytes.bin" % size, self.data(size))
        self.write("big/four MiB and a bit.bin", self.data(4 * 1048576 + 1234))
        self.write("big/six MiB.bin", self.data(6 * 1048576 + 17))

    def sparse(self):
        self.mkdir("sparse")
        mib = 1048576
        layouts = {
            # name: list of (offset, length) written; then the total size
            "data hole data hole.bin": ([(0, 5000), (mib, 7000), (3 * mib, 10)], 5 * mib),
            "hole first.bin": ([(2 * mib, 4096)], 2 * mib + 4096),
            "only a hole.bin": ([], 2 * mib),
            "many holes.bin": ([(i * mib, 3000 + i) for i in range(0, 6, 2)], 6 * mib + 1),
        }
        for name, (pieces, size) in layouts.items():
            content = bytearray(size)
            with open(self.full("sparse/" + name), "wb") as out:
                for offset, length in pieces:
                    piece = self.data(length)
                    out.seek(offset)
                    out.write(piece)
                    content[offset:offset + length] = piece
                out.truncate(size)
            self.files["sparse/" + name] = bytes(content)

    def hard_link(self):
        original = "links/original name.dat"
        other = "links/another directory/second name.dat"
        self.write(original, self.data(3000))
        self.mkdir("links/another directory")
        os.link(self.full(original), self.full(other))
        self.links[original] = [original, other]

    def many(self):
        for i in range(90):
            self.write("many/file %03d.dat" % i, self.data(self.rng.randrange(0, 3000)))

    def attribute_files(self):
        bits = {
            "read-only.txt": 0x01, "read-only archive.txt": 0x21, "hidden.txt": 0x02,
            "system.txt": 0x04, "archive.txt": 0x20, "all four.txt": 0x27, "none.txt": 0x00,
            "hidden system large.bin": 0x06,
        }
        for name, value in bits.items():
            size = 50000 if name.endswith(".bin") else 200
            self.write("attributes/" + name, self.data(size))
            self.attributes["attributes/" + name] = value
        self.write("attributes/hidden directory/inside.txt", self.data(10))
        self.attributes["attributes/hidden directory"] = 0x02
        self.write("attributes/read-only directory/inside.txt", self.data(10))
        self.attributes["attributes/read-only directory"] = 0x01
        self.write("attributes/system directory/inside.bin", self.data(5000))
        self.attributes["attributes/system directory"] = 0x04

    def landmark_times(self):
        for name in LANDMARK_TIMES:
            self.write("times/" + name, self.data(self.rng.randrange(0, 2000)))

    def text(self, size, rng):
        """Log lines of a small vocabulary: text that LZNT1 packs well."""
        words = ["volume", "record", "cluster", "sector", "index", "stream", "unit", "chunk",
                 "read", "written", "skipped", "parent", "name", "size", "run", "hole"]
        lines = []
        length = 0
        number = 0
        while length < size:
            number += 1
            line = "%07d %s %s=%d\n" % (number, " ".join(rng.choice(words) for _i in range(4)),
                                       rng.choice(words), rng.randrange(0, 100000))
            lines.append(line)
            length += len(line)
        return "".join(lines).encode()[:size]

    def compressed(self):
        """Files that ntfs-3g stores compressed: a directory with the compressed bit set
        before anything is written into it, and a directory made inside it."""
        rng = self.compressed_rng
        self.mkdir("compressed")
        os.setxattr(self.full("compressed"), "system.ntfs_attrib_be",
                    COMPRESSED_ATTRIBUTE.to_bytes(4, "big"))
        mib = 1048576
        packed = {
            "compressed/log text.txt": self.text(500001, rng),
            "compressed/zeros inside.bin":
                self.text(150000, rng) + bytes(3 * mib) + self.text(150007, rng),
            "compressed/text and random by turns.bin":
                b"".join(rng.randbytes(30000) + self.text(30000, rng) for _i in range(8)),
            "compressed/less than a unit.txt": self.text(5000, rng),
            "compressed/nested/inherits the bit.txt": self.text(40000, rng),
        }
        for path, content in packed.items():
            self.write(path, content)
            self.stored[path] = "packed"
        self.write("compressed/random.bin", rng.randbytes(3 * mib + 4321))
        self.stored["compressed/random.bin"] = "plain"
        self.write("compressed/resident.txt", self.text(300, rng))
        # A piece of the first unit, units never written, a piece of a later
        # unit, and nothing written up to the size.
        size = 2 * mib + 333
        content = bytearray(size)
        pieces = [(0, self.text(3000, rng)), (mib + 100, rng.randbytes(5000))]
        with open(self.full("compressed/sparse.bin"), "wb") as out:
            for offset, piece in pieces:
                out.seek(offset)
                out.write(piece)
                content[offset:offset + len(piece)] = piece
            out.truncate(size)
        self.files["compressed/sparse.bin"] = bytes(content)
        self.stored["compressed/sparse.bin"] = "packed"

    def deletions(self):
        self.write("deleted/kept.txt", self.data(100))
        self.write("deleted/gone for good.bin", self.data(50000))
        self.write("deleted/gone small.txt", self.data(10))
        self.write("deleted/gone directory/file in it.bin", self.data(9000))
        return ["deleted/gone for good.bin", "deleted/gone small.txt",
                "deleted/gone directory/file in it.bin"]

    # ---- phase 5 ---------------------------------------------------------

    def set_attributes(self):
        for path, value in self.attributes.items():
            os.setxattr(self.full(path), "system.ntfs_attrib_be", value.to_bytes(4, "big"))

    def read_attributes(self, path):
        raw = os.getxattr(self.full(path), "system.ntfs_attrib_be")
        return int.from_bytes(raw, "big") & CARRIED_ATTRIBUTES

    def random_time(self):
        seconds = self.rng.randrange(157766400, 2082758400)  # 1975 to 2036
        return seconds * 10**9 + self.rng.randrange(0, 10**7) * NS_PER_TICK

    def set_times(self):
        times = {}
        for path in sorted(self.files):
            name = path.rsplit("/", 1)[-1]
            if path.startswith("times/") and name in LANDMARK_TIMES:
                seconds, nanos = LANDMARK_TIMES[name]
                mtime = seconds * 10**9 + nanos
            else:
                mtime = self.random_time()
            atime = self.random_time()
            os.utime(self.full(path), ns=(atime, mtime))
            times[path] = (mtime, atime)
        return times

    # ---- the whole tree --------------------------------------------------

    def build(self):
        self.file_blocks("records inside/FILE blocks.bin", 512)
        if self.mft_extents:
            self.grow_mft_in_pieces()
        else:
            self.reserve_mft(700)
        self.fragmented()
        self.deep()
        self.names()
        self.sizes()
        self.sparse()
        self.hard_link()
        self.many()
        self.attribute_files()
        self.landmark_times()
        if self.compression:
            self.compressed()
        # Made last, its record may lie behind its clusters (in a later
        # extent of the MFT), so the scan meets its blocks before it.
        self.file_blocks("records inside/late FILE blocks.bin", 300)
        gone = self.deletions()
        for path in gone:
            self.remove(path)
        os.rmdir(self.full("deleted/gone directory"))
        self.directories.remove("deleted/gone directory")
        self.absent.append("deleted/gone directory")
        self.verify_content()
        self.verify_names()
        self.set_attributes()
        times = self.set_times()
        return self.manifest(times)

    def verify_content(self):
        for path, content in self.files.items():
            with open(self.full(path), "rb") as back:
                if back.read() != content:
                    raise SystemExit("make_tree: %s does not read back as written" % path)

    def verify_names(self):
        """Refuses names that the Windows build would write in another way."""
        paths = set(self.directories) | set(self.files)
        for links in self.links.values():
            paths.update(links)
        seen = {}
        for path in sorted(paths):
            parent, _slash, name = path.rpartition("/")
            stem = name.split(".", 1)[0].rstrip(" ").upper()
            if (WIN32_FORBIDDEN & set(name) or name in (".", "..") or stem in WIN32_DEVICES
                    or name[-1] in ". "):
                raise SystemExit("make_tree: Win32 cannot hold the name %r" % path)
            key = (parent.upper(), name.upper())
            if key in seen:
                raise SystemExit("make_tree: %r and %r differ only in case" % (seen[key], path))
            seen[key] = path

    def manifest(self, times):
        files = []
        for path in sorted(self.files):
            content = self.files[path]
            info = os.stat(self.full(path))
            mtime, atime = times[path]
            if info.st_mtime_ns != mtime:
                raise SystemExit("make_tree: %s keeps mtime %d, not %d" % (path, info.st_mtime_ns, mtime))
            entry = {
                "path": path,
                "size": len(content),
                "sha256": hashlib.sha256(content).hexdigest(),
                "blocks": [hashlib.sha1(content[i:i + BLOCK_HASH_BYTES]).hexdigest()[:16]
                           for i in range(0, len(content), BLOCK_HASH_BYTES)],
                "mtime_ns": mtime,
                "atime_ns": atime,
                "attributes": self.read_attributes(path),
                "record": info.st_ino,
            }
            if path in self.links:
                entry["paths"] = self.links[path]
            if path in self.stored:
                entry["stored"] = self.stored[path]
            files.append(entry)
        directories = []
        for path in sorted(self.directories):
            directories.append({
                "path": path,
                "attributes": self.read_attributes(path),
                "record": os.stat(self.full(path)).st_ino,
            })
        return {
            "cluster_bytes": self.cluster,
            "files": files,
            "directories": directories,
            "absent": sorted(self.absent),
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seed", type=int)
    parser.add_argument("image")
    parser.add_argument("manifest")
    parser.add_argument("--mft-extents", action="store_true")
    parser.add_argument("--compression", action="store_true")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="make-tree-") as mountpoint:
        mount = Mount(arguments.image, mountpoint, arguments.compression)
        mount.start()
        try:
            manifest = Tree(mount, arguments.seed, arguments.mft_extents,
                            arguments.compression).build()
        finally:
            mount.stop()
    manifest["seed"] = arguments.seed
    with open(arguments.manifest, "w", encoding="utf-8") as out:
        json.dump(manifest, out, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
