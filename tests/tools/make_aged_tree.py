#!/usr/bin/env python3
"""Ages an NTFS volume the way months of use do, through an ntfs-3g mount.

    make_aged_tree.py SEED IMAGE MANIFEST [--mft-list]

IMAGE is a volume that mkntfs has made. The free space is first left as
holes of one cluster each (two files grown in turns over a stretch of the
volume, then one of them deleted), so that everything that grows later, the
MFT first of all, grows in many pieces. Then rounds of use: directories
made, files created, grown, deleted, and old files moved into directories
made later (their records lie behind those of their new parents, in later
extents of the MFT). Besides, made on purpose:

- a file grown in turns with another into the holes: several hundred runs,
  more than its record holds, so its run list goes on in extension records;
- a file with 2,000 names: its names fill extension records, and its
  attribute list is too long for its record (non-resident);
- a directory of long names whose index grows in pieces (its attribute
  list in the record, its index in extension records);
- a user's own file named $MFT in a subdirectory.

With --mft-list the rounds go on until the MFT is in so many pieces (some
four hundred) that its own record needs an attribute list, and its run list
goes on in an extension record.

The manifest has the layout of make_tree.py's, so compare_tree.py reads it.
"""

import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfs_image  # noqa: E402
from make_tree import Mount, Tree  # noqa: E402

LINKS = 2000


class AgedTree(Tree):
    def __init__(self, mount, seed, mft_list):
        super().__init__(mount, seed, False, False)
        self.mft_list = mft_list
        self.record_notes = {}

    def interleave(self, first, second, turn):
        """Grows two files `turn` clusters at a time by turns until the volume is
        full: each gets every other piece of the free space."""
        self.write(first, b"")
        self.write(second, b"")
        grown = {first: bytearray(), second: bytearray()}
        with open(self.full(first), "ab", buffering=0) as one, \
                open(self.full(second), "ab", buffering=0) as other:
            full = False
            while not full:
                for path, out in ((first, one), (second, other)):
                    piece = self.data(turn * self.cluster)
                    try:
                        written = out.write(piece)
                    except OSError:
                        full = True
                        break
                    grown[path] += piece[:written]
        for path in (first, second):
            self.files[path] = bytes(grown[path])
            with open(self.full(path), "rb") as back:
                if back.read() != self.files[path]:
                    raise SystemExit("make_aged_tree: %s does not read back as written" % path)

    def scatter_free_space(self, turn):
        """Leaves the free space as holes of `turn` clusters, none next to another."""
        self.interleave("scattered/many runs.bin", "scattered/gaps.bin", turn)
        self.remove("scattered/gaps.bin")

    def rounds(self, count, per_round):
        old = []
        made = 0
        for number in range(count):
            base = "rounds/round %02d" % number
            directories = ["%s/dir %d" % (base, k) for k in range(3)]
            for directory in directories:
                self.mkdir(directory)
            for k in range(per_round):
                directory = directories[k % len(directories)]
                path = "%s/file %05d.dat" % (directory, made)
                made += 1
                size = self.rng.choice([0, 40, 300, 700, 1500, 5000, 9000])
                self.write(path, self.data(size))
                old.append(path)
            # Some older files grow, some go, some move into this round's
            # directories (made after them: their records lie further on).
            for path in self.rng.sample(old, min(len(old), per_round // 10)):
                self.append(path, self.data(self.rng.choice([100, 2000, 6000])))
            for path in self.rng.sample(old, min(len(old), per_round // 8)):
                self.remove(path)
                old.remove(path)
            for path in self.rng.sample(old, min(len(old), per_round // 6)):
                target = "%s/moved/%s" % (directories[0], os.path.basename(path))
                self.mkdir("%s/moved" % directories[0])
                os.rename(self.full(path), self.full(target))
                self.files[target] = self.files.pop(path)
                old.remove(path)
                old.append(target)

    def many_names(self):
        original = "links/one file, %d names/name 0000.dat" % LINKS
        self.write(original, self.data(2500))
        paths = [original]
        for i in range(1, LINKS):
            path = "links/one file, %d names/name %04d.dat" % (LINKS, i)
            os.link(self.full(original), self.full(path))
            paths.append(path)
        self.links[original] = paths

    def long_named_directory(self):
        directory = "index in pieces/" + "a directory of long names " + "d" * 200
        for i in range(600):
            self.write("%s/%04d %s.txt" % (directory, i, "n" * 200), self.data(30))

    def user_mft(self):
        self.write("system names/$MFT", self.data(3000))
        self.write("system names/deeper/$MFT", self.data(20))
        self.write("system names/$MFTMirr", self.data(70))

    def build(self):
        self.scatter_free_space(1 if self.mft_list else 4)
        self.user_mft()
        self.rounds(6 if not self.mft_list else 18, 250)
        self.long_named_directory()
        self.many_names()
        self.verify_content()
        times = self.set_times()
        return self.manifest(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seed", type=int)
    parser.add_argument("image")
    parser.add_argument("manifest")
    parser.add_argument("--mft-list", action="store_true")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="make-aged-") as mountpoint:
        mount = Mount(arguments.image, mountpoint, False)
        mount.start()
        try:
            manifest = AgedTree(mount, arguments.seed, arguments.mft_list).build()
        finally:
            mount.stop()
    manifest["seed"] = arguments.seed
    with open(arguments.manifest, "w", encoding="utf-8") as out:
        json.dump(manifest, out, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
