#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from a real ntfs-3g volume.

    make_seeds.py [CORPUS_DIR]

CORPUS_DIR defaults to the corpus/ folder beside this script; each target's
seeds go to CORPUS_DIR/<target>/, replacing what was there. Needs mkntfs,
ntfs-3g (a FUSE mount, so run it as root), setfattr, icat and sfdisk.

The volume: 16 MiB, 4096-byte clusters, a small tree written through
ntfs-3g (directories, resident and non-resident files, a sparse file, a
fragmented one, a compressed one, a named stream, hard links enough for an
attribute list). The records are taken from the MFT as icat reads it.

  record     records as they lie on the disk (update sequence applied), and
             one 4096-byte cluster of four of them
  attribute  the same records fixed up, and a base record whose resident
             attribute list names the extension record behind it
  run_list   the non-resident attribute headers with their run lists
  listing    drives with a DOS table and a chain of extended boot records,
             with a GUID partition table, and a bare NTFS volume
  recovery   small MFT regions: the records of the tree renumbered from 6 on,
             below the root at 5, with and without a $MFT record that maps
             the region onto itself, and a compressed file whose first unit
             lies in the region (clusters of one sector)
  lznt1      the first compression unit of each compressed file, as its
             clusters hold it, behind the byte that asks for 16 chunks
  search     drives the search for volumes reads whole: the volume's first
             sectors with its boot sector and without, and a crafted volume
             whose records' runs point at an upcase table and at two INDX
             blocks of the root, with 4096-byte clusters
  xpress_huffman, lzx
             chunks of WOF's algorithms as wimcapture (wimtools) compresses
             them into WIM resources, in the layout WofCompressedData has:
             text, x86-like code with E8 calls, runs and random bytes, each
             chunk behind the two bytes that give its size less one

    make_seeds.py CORPUS_DIR TARGET...

writes only the seeds of the targets named.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
RECORD = 1024
CLUSTER = 4096

ATTR_STANDARD_INFORMATION = 0x10
ATTR_LIST = 0x20
ATTR_FILE_NAME = 0x30
ATTR_DATA = 0x80
ATTR_END = 0xFFFFFFFF


def run(command, cwd=None):
    subprocess.run(command, shell=True, check=True, cwd=cwd,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def unprotect(record):
    """The record with the update sequence undone."""
    data = bytearray(record)
    offset, count = struct.unpack_from("<HH", data, 4)
    for i in range(1, count):
        end = i * SECTOR - 2
        if end + 2 > len(data):
            break
        data[end:end + 2] = data[offset + 2 * i:offset + 2 * i + 2]
    return bytes(data)


def protect(record):
    """The fixed-up record with the update sequence applied again."""
    data = bytearray(record)
    offset, count = struct.unpack_from("<HH", data, 4)
    usn = data[offset:offset + 2]
    for i in range(1, count):
        end = i * SECTOR - 2
        data[offset + 2 * i:offset + 2 * i + 2] = data[end:end + 2]
        data[end:end + 2] = usn
    return bytes(data)


def attributes(record):
    """(offset, type, length) of each attribute of a fixed-up record."""
    found = []
    at = struct.unpack_from("<H", record, 0x14)[0]
    while at + 8 <= len(record):
        kind, length = struct.unpack_from("<II", record, at)
        if kind == ATTR_END or length == 0:
            break
        found.append((at, kind, length))
        at += length
    return found


def resident_value(record, at):
    length, offset = struct.unpack_from("<IH", record, at + 0x10)
    return record[at + offset:at + offset + length]


def in_use(record):
    return record[:4] == b"FILE" and struct.unpack_from("<H", record, 0x16)[0] & 1


def write_tree(mount):
    commands = [
        "mkdir -p docs/deep/er comp",
        "printf 'resident content' > docs/small.txt",
        "head -c 20000 /dev/urandom > docs/deep/er/big.bin",
        "truncate -s 10M sparse.bin && printf tail >> sparse.bin",
        "for i in 1 2 3 4 5 6 7 8; do head -c 4096 /dev/urandom >> frag.bin; sync;"
        " head -c 4096 /dev/urandom >> frag2.bin; sync; done",
        "setfattr -n system.ntfs_attrib_be -v 0x00000800 comp",
        "yes 'a line that compresses well' | head -c 70000 > comp/text.txt",
        "(head -c 24576 /dev/urandom; yes 'then text' | head -c 40960) > comp/mixed.bin",
        "setfattr -n user.stream -v 'a named stream' docs/small.txt",
        "printf 'linked' > many.txt && for i in 1 2 3 4 5; do"
        " ln many.txt \"link-$(printf '%0200d' $i)\"; done",
        ": > empty",
        "printf 'wide' > \"$(printf '\\303\\274ber \\360\\237\\230\\200.txt')\"",
    ]
    for command in commands:
        run(command, cwd=mount)


def build_volume(work):
    image = os.path.join(work, "volume.img")
    mount = os.path.join(work, "mnt")
    os.mkdir(mount)
    run("truncate -s 16M %s && mkntfs -F -q -c %d %s" % (image, CLUSTER, image))
    run("ntfs-3g -o compression %s %s" % (image, mount))
    try:
        write_tree(mount)
    finally:
        run("umount %s" % mount)
    mft = subprocess.run(["icat", image, "0"], check=True, stdout=subprocess.PIPE).stdout
    return image, [mft[i:i + RECORD] for i in range(0, len(mft) - RECORD + 1, RECORD)]


def put(directory, name, data):
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def renumbered(record, numbers):
    """A fixed-up record whose parent references and list entries name the
    records by their new numbers; references to records left out stay."""
    data = bytearray(record)
    for at, kind, _ in attributes(record):
        if data[at + 8] != 0:
            continue
        length, offset = struct.unpack_from("<IH", data, at + 0x10)
        value = at + offset
        if kind == ATTR_FILE_NAME:
            parent = struct.unpack_from("<Q", data, value)[0] & 0xFFFFFFFFFFFF
            if parent in numbers:
                data[value:value + 6] = numbers[parent].to_bytes(6, "little")
        elif kind == ATTR_LIST:
            entry = value
            while entry + 0x18 <= value + length:
                number = int.from_bytes(data[entry + 0x10:entry + 0x16], "little")
                if number in numbers:
                    data[entry + 0x10:entry + 0x16] = numbers[number].to_bytes(6, "little")
                entry_length = struct.unpack_from("<H", data, entry + 4)[0]
                if entry_length == 0:
                    break
                entry += entry_length
    return bytes(data)


def self_mapping_mft(record, clusters):
    """Record 0 with its $DATA run list replaced so that the map it gives
    places record n at sector 2n of the region: a sparse first cluster (a
    run list can't name cluster 0; records without an extent are placed at
    2n all the same), then clusters 1 on."""
    data = bytearray(unprotect(record))
    for at, kind, _ in attributes(data):
        if kind == ATTR_DATA and data[at + 8] != 0:
            runs = at + struct.unpack_from("<H", data, at + 0x20)[0]
            data[runs:runs + 6] = bytes([0x01, 0x01, 0x11, clusters - 1, 0x01, 0x00])
            struct.pack_into("<QQQ", data, at + 0x28, clusters * CLUSTER, clusters * CLUSTER,
                             clusters * CLUSTER)
            struct.pack_into("<Q", data, at + 0x18, clusters - 1)
    return protect(bytes(data))


def list_pair(records, base_number):
    """A base record whose resident attribute list names record 1 for its
    names and data, followed by the real extension record as record 1."""
    base = unprotect(records[base_number])
    extension = None
    for number, record in enumerate(records):
        if in_use(record) and number != base_number and \
                struct.unpack_from("<Q", unprotect(record), 0x20)[0] & 0xFFFFFFFFFFFF == base_number:
            extension = renumbered(unprotect(record), {base_number: 0})
            break
    if extension is None:
        return None
    first = struct.unpack_from("<H", base, 0x14)[0]
    info = next(a for a in attributes(base) if a[1] == ATTR_STANDARD_INFORMATION)
    entries = b""
    for kind, number in ((ATTR_STANDARD_INFORMATION, 0), (ATTR_FILE_NAME, 1), (ATTR_DATA, 1),
                         (ATTR_FILE_NAME, 0)):
        entries += struct.pack("<IHBBQ", kind, 0x20, 0, 0x1A, 0) + number.to_bytes(6, "little") + \
            struct.pack("<HH", 1, 0) + bytes(6)
    header = struct.pack("<IIBBHHHIHBB", ATTR_LIST, 0x18 + len(entries), 0, 0, 0x18, 0, 7,
                         len(entries), 0x18, 0, 0)
    body = base[first:info[0] + info[2]] + header + entries + struct.pack("<I", ATTR_END)
    record = bytearray(base[:first] + body)
    record += bytes(RECORD - len(record))
    return bytes(record) + protect(extension)


def record_seeds(records, directory, fixed):
    chosen = [0, 1, 3, 5, 9] + [n for n in range(64, len(records)) if in_use(records[n])]
    for number in chosen:
        record = records[number]
        put(directory, "record-%03d" % number, unprotect(record) if fixed else record)
    if not fixed:
        put(directory, "cluster-064", b"".join(records[64:68]))


def runs_of(attribute):
    """(lcn or None for sparse, clusters) of a non-resident attribute."""
    at = struct.unpack_from("<H", attribute, 0x20)[0]
    runs = []
    lcn = 0
    while at < len(attribute) and attribute[at] != 0:
        header = attribute[at]
        length_bytes, offset_bytes = header & 0x0F, header >> 4
        length = int.from_bytes(attribute[at + 1:at + 1 + length_bytes], "little")
        delta = int.from_bytes(attribute[at + 1 + length_bytes:at + 1 + length_bytes + offset_bytes],
                               "little", signed=True)
        at += 1 + length_bytes + offset_bytes
        if offset_bytes == 0:
            runs.append((None, length))
        else:
            lcn += delta
            runs.append((lcn, length))
    return runs


def lznt1_seeds(image, records, directory):
    with open(image, "rb") as volume:
        for number, record in enumerate(records):
            if not in_use(record):
                continue
            fixed = unprotect(record)
            for at, kind, length in attributes(fixed):
                flags = struct.unpack_from("<H", fixed, at + 0x0C)[0]
                if kind != ATTR_DATA or fixed[at + 8] == 0 or not flags & 1:
                    continue
                unit = b""
                for lcn, clusters in runs_of(fixed[at:at + length]):
                    if lcn is None or len(unit) >= 16 * CLUSTER:
                        break
                    volume.seek(lcn * CLUSTER)
                    unit += volume.read(min(clusters, 16 - len(unit) // CLUSTER) * CLUSTER)
                if 0 < len(unit) < 16 * CLUSTER:
                    put(directory, "record-%03d-unit-0" % number, b"\x0f" + unit)


def run_list_seeds(records, directory):
    seen = set()
    for number, record in enumerate(records):
        if not in_use(record):
            continue
        fixed = unprotect(record)
        for at, kind, length in attributes(fixed):
            if fixed[at + 8] == 0:
                continue
            attribute = fixed[at:at + length]
            if attribute not in seen:
                seen.add(attribute)
                put(directory, "record-%03d-type-%02x" % (number, kind), attribute)


def recovery_seeds(image, records, directory):
    user = [n for n in range(64, len(records)) if in_use(records[n])][:14]
    numbers = {5: 5}
    numbers.update({number: 6 + i for i, number in enumerate(user)})
    region = [records[n] for n in range(5)] + [records[5]]
    region += [protect(renumbered(unprotect(records[n]), numbers)) for n in user]
    slots = len(region)
    clusters = (slots * RECORD + CLUSTER - 1) // CLUSTER
    region += [bytes(RECORD)] * (clusters * CLUSTER // RECORD - slots)
    mapped = [self_mapping_mft(records[0], clusters)] + region[1:]
    put(directory, "region-mapped", b"".join(mapped))
    put(directory, "region-unmapped", b"".join([bytes(RECORD)] + region[1:]))
    # The same region read with clusters of one sector, and of two.
    put(directory, "region-cluster-1", b"".join([bytes(RECORD)] + region[1:]) + b"\x01")
    put(directory, "region-cluster-2", b"".join(mapped) + b"\x02")
    compressed = compressed_region(image, records)
    if compressed is not None:
        put(directory, "compressed-file", compressed)
    put(directory, "root-and-one",
        b"".join([bytes(RECORD)] * 5 + [records[5], region[6]] + [bytes(RECORD)] * 5))


def compressed_region(image, records):
    """A region with the root and one compressed file whose first unit
    lies in the region: clusters of one sector, so a unit is 16 sectors,
    two LZNT1 chunks of the real file's first unit packed into as many
    sectors as they take, then a sparse rest."""
    for number, record in enumerate(records):
        if not in_use(record):
            continue
        fixed = bytearray(unprotect(record))
        for at, kind, length in attributes(fixed):
            flags = struct.unpack_from("<H", fixed, at + 0x0C)[0]
            if kind != ATTR_DATA or fixed[at + 8] == 0 or not flags & 1:
                continue
            lcn, clusters = runs_of(fixed[at:at + length])[0]
            with open(image, "rb") as volume:
                volume.seek(lcn * CLUSTER)
                unit = volume.read(clusters * CLUSTER)
            chunks = 0
            for _ in range(2):
                header = struct.unpack_from("<H", unit, chunks)[0]
                chunks += 2 + (header & 0x0FFF) + 1
            sectors = (chunks + SECTOR - 1) // SECTOR
            if sectors >= 16:
                continue
            runs = at + struct.unpack_from("<H", fixed, at + 0x20)[0]
            fixed[runs:runs + 6] = bytes([0x11, sectors, 16, 0x01, 16 - sectors, 0x00])
            struct.pack_into("<QQQ", fixed, at + 0x28, 16 * SECTOR, 16 * SECTOR, 16 * SECTOR)
            struct.pack_into("<Q", fixed, at + 0x18, 15)
            fixed = renumbered(bytes(fixed), {5: 5})
            region = [bytes(RECORD)] * 5 + [records[5], protect(fixed), bytes(RECORD)]
            data = unit[:chunks] + bytes(sectors * SECTOR - chunks)
            return b"".join(region) + data + bytes(SECTOR) + b"\x01"
    return None


def align8(value):
    return (value + 7) & ~7


def crafted_attribute(kind, name, resident_value=None, lcn=0, clusters=0):
    """A resident attribute holding `resident_value`, or a non-resident one
    of `clusters` clusters from `lcn` whose header spans them."""
    encoded = name.encode("utf-16-le")
    if resident_value is not None:
        value_at = align8(0x18 + len(encoded))
        data = bytearray(align8(value_at + len(resident_value)))
        struct.pack_into("<IIBBH", data, 0, kind, len(data), 0, len(name), 0x18)
        struct.pack_into("<IH", data, 0x10, len(resident_value), value_at)
        data[0x18:0x18 + len(encoded)] = encoded
        data[value_at:value_at + len(resident_value)] = resident_value
        return bytes(data)
    runs = bytes([0x22]) + struct.pack("<HH", clusters, lcn) + b"\0"
    runs_at = align8(0x40 + len(encoded))
    data = bytearray(align8(runs_at + len(runs)))
    struct.pack_into("<IIBBH", data, 0, kind, len(data), 1, len(name), 0x40)
    struct.pack_into("<QQH", data, 0x10, 0, clusters - 1, runs_at)
    struct.pack_into("<QQQ", data, 0x28, clusters * CLUSTER, clusters * CLUSTER,
                     clusters * CLUSTER)
    data[0x40:0x40 + len(encoded)] = encoded
    data[runs_at:runs_at + len(runs)] = runs
    return bytes(data)


def crafted_record(number, flags, body):
    """A record numbered `number` with the attributes `body`, protected by
    its update sequence."""
    record = bytearray(RECORD)
    record[0:4] = b"FILE"
    struct.pack_into("<HH", record, 4, 0x30, 3)
    struct.pack_into("<HHH", record, 0x10, 1, 1, 0x38)
    struct.pack_into("<H", record, 0x16, flags)
    body = body + struct.pack("<I", 0xFFFFFFFF)
    struct.pack_into("<II", record, 0x18, 0x38 + len(body), RECORD)
    struct.pack_into("<I", record, 0x2C, number)
    record[0x38:0x38 + len(body)] = body
    struct.pack_into("<H", record, 0x30, 1)
    for stride in range(2):
        end = (stride + 1) * SECTOR - 2
        record[0x32 + 2 * stride:0x34 + 2 * stride] = record[end:end + 2]
        struct.pack_into("<H", record, end, 1)
    return bytes(record)


def crafted_index_block(vcn, directory):
    block = bytearray(SECTOR)
    block[0:4] = b"INDX"
    struct.pack_into("<HH", block, 4, 0x28, 9)
    struct.pack_into("<Q", block, 0x10, vcn)
    struct.pack_into("<I", block, 0x18, 0x28)
    name = "a.txt".encode("utf-16-le")
    struct.pack_into("<HH", block, 0x48, 0x10 + 0x42 + len(name), 0x42 + len(name))
    struct.pack_into("<Q", block, 0x50, directory | 1 << 48)
    block[0x90] = len(name) // 2
    block[0x92:0x92 + len(name)] = name
    return bytes(block)


def search_seeds(image, directory):
    with open(image, "rb") as source:
        start = source.read(1 << 20)
    put(directory, "volume-start", start[:64 * 1024])
    put(directory, "records-without-boot", bytes(SECTOR) + start[SECTOR:256 * 1024])
    # Clusters of 8 sectors; the MFT from cluster 4, the upcase table at
    # cluster 20, the root's index blocks at cluster 30.
    drive = bytearray(256 * SECTOR)
    for number in range(1, 16):
        body = b""
        flags = 1
        if number == 10:
            body = crafted_attribute(ATTR_DATA, "", lcn=20, clusters=33)
        elif number == 5:
            flags = 3
            root = struct.pack("<IIII", ATTR_FILE_NAME, 1, 4096, 1) + bytes(16)
            body = crafted_attribute(0x90, "$I30", resident_value=root)
            body += crafted_attribute(0xA0, "$I30", lcn=30, clusters=2)
        at = (32 + 2 * number) * SECTOR
        drive[at:at + RECORD] = crafted_record(number, flags, body)
    upcase = b"".join(struct.pack("<H", code - 32 if 0x61 <= code <= 0x7A else code)
                      for code in range(256))
    drive[160 * SECTOR:161 * SECTOR] = upcase
    drive[240 * SECTOR:241 * SECTOR] = crafted_index_block(0, 5)
    drive[248 * SECTOR:249 * SECTOR] = crafted_index_block(1, 5)
    put(directory, "crafted-volume", bytes(drive))


def listing_seeds(image, work, directory):
    with open(image, "rb") as volume:
        boot = volume.read(SECTOR)
    dos = os.path.join(work, "dos.img")
    run("truncate -s 24K %s" % dos)
    subprocess.run(["sfdisk", "--no-reread", "-q", dos], check=True, stdout=subprocess.DEVNULL,
                   input=b"label: dos\nlabel-id: 0x7a221e00\nunit: sectors\n"
                         b"start=4, size=8, type=7\nstart=16, size=30, type=5\n"
                         b"start=18, size=8, type=7\nstart=30, size=8, type=7\n")
    gpt = os.path.join(work, "gpt.img")
    run("truncate -s 80K %s" % gpt)
    subprocess.run(["sfdisk", "--no-reread", "-q", gpt], check=True, stdout=subprocess.DEVNULL,
                   input=b"label: gpt\nlabel-id: 6E5A0B3C-2F41-4D8E-9C57-1A2B3C4D5E6F\n"
                         b"unit: sectors\nfirst-lba: 34\n"
                         b"start=34, size=40, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,"
                         b" uuid=0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9\n"
                         b"start=80, size=30, type=0FC63DAF-8483-4779-8E79-3D69D8477DE4,"
                         b" uuid=1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F0\n")
    for path, starts in ((dos, (4, 18, 30)), (gpt, (34,))):
        with open(path, "r+b") as disk:
            for start in starts:
                disk.seek(start * SECTOR)
                disk.write(boot)
    with open(dos, "rb") as disk:
        put(directory, "dos-extended", disk.read())
    with open(gpt, "rb") as disk:
        # The header, its entries and the first partition's boot sector.
        put(directory, "gpt", disk.read(40 * SECTOR))
    put(directory, "bare-volume", boot)


def wof_content(seed):
    """Bytes that compress as files do: text, code with E8 calls, runs, random bytes."""
    state = seed * 2654435761 % 2 ** 32 or 1
    def next_value():
        nonlocal state
        state ^= (state << 13) % 2 ** 32
        state ^= state >> 17
        state ^= (state << 5) % 2 ** 32
        return state
    data = bytearray()
    while len(data) < 65536:
        kind = next_value() % 4
        if kind == 0:
            data += b" ".join(b"%d" % (next_value() % 1000) for _ in range(60)) + b"\n"
        elif kind == 1:
            for _ in range(30):
                data += b"\x55\xe8" + struct.pack("<i", next_value() % 8192 - 4096) + b"\xc3"
        elif kind == 2:
            data += bytes([next_value() % 256]) * (64 + next_value() % 3000)
        else:
            data += bytes(next_value() % 256 for _ in range(100 + next_value() % 400))
    return bytes(data[:65536])


def wim_resources(wim):
    """The compressed file resources of a WIM: (uncompressed size, bytes)."""
    with open(wim, "rb") as source:
        data = source.read()
    def header(at, where):
        size = int.from_bytes(where[at:at + 7], "little")
        flags = where[at + 7]
        offset, original = struct.unpack_from("<QQ", where, at + 8)
        return size, flags, offset, original
    size, _flags, offset, _original = header(0x30, data)
    table = data[offset:offset + size]
    resources = []
    for at in range(0, len(table) - 49, 50):
        size, flags, offset, original = header(at, table)
        if flags & 0x04 and not flags & 0x02:  # compressed, not metadata
            resources.append((original, data[offset:offset + size]))
    return resources


def wof_seeds(work, corpus):
    """Chunks of every WOF algorithm, from WIM resources made by wimcapture."""
    source = os.path.join(work, "wof-source")
    os.makedirs(source, exist_ok=True)
    for seed in range(3):
        with open(os.path.join(source, "content-%d" % seed), "wb") as out:
            out.write(wof_content(seed + 1))
    for name, algorithm, chunk in (("xpress4k", "xpress", 4096), ("xpress8k", "xpress", 8192),
                                   ("xpress16k", "xpress", 16384), ("lzx", "lzx", 32768)):
        wim = os.path.join(work, name + ".wim")
        subprocess.run(["wimcapture", source, wim, "--compress=" + algorithm,
                        "--chunk-size=%d" % chunk, "--no-acls", "--threads=1"],
                       check=True, stdout=subprocess.DEVNULL)
        target = "lzx" if algorithm == "lzx" else "xpress_huffman"
        for number, (original, resource) in enumerate(wim_resources(wim)):
            count = (original + chunk - 1) // chunk
            table = 4 * (count - 1)
            starts = [0] + list(struct.unpack_from("<%dI" % (count - 1), resource, 0))
            ends = starts[1:] + [len(resource) - table]
            for index in range(min(count, 3)):
                size = min(chunk, original - index * chunk)
                stored = resource[table + starts[index]:table + ends[index]]
                if len(stored) < size:
                    put(os.path.join(corpus, target), "%s-%d-chunk-%d" % (name, number, index),
                        struct.pack("<H", size - 1) + stored)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    every = ["record", "attribute", "run_list", "listing", "recovery", "lznt1", "search",
             "xpress_huffman", "lzx"]
    targets = sys.argv[2:] or every
    work = tempfile.mkdtemp(prefix="tazzle-seeds-")
    try:
        for target in targets:
            shutil.rmtree(os.path.join(corpus, target), ignore_errors=True)
            os.makedirs(os.path.join(corpus, target))
        if "xpress_huffman" in targets or "lzx" in targets:
            wof_seeds(work, corpus)
        if not set(targets) & set(every[:7]):
            for target in targets:
                print("%s: %d seeds" % (target, len(os.listdir(os.path.join(corpus, target)))))
            return 0
        image, records = build_volume(work)
        # Only the targets named get new seeds: the volume differs from run
        # to run.
        if "record" in targets:
            record_seeds(records, os.path.join(corpus, "record"), fixed=False)
        if "attribute" in targets:
            record_seeds(records, os.path.join(corpus, "attribute"), fixed=True)
            bases = [n for n, r in enumerate(records)
                     if in_use(r) and any(a[1] == ATTR_LIST for a in attributes(unprotect(r)))]
            for base in bases[:1]:
                pair = list_pair(records, base)
                if pair is not None:
                    put(os.path.join(corpus, "attribute"), "list-pair", pair)
        if "run_list" in targets:
            run_list_seeds(records, os.path.join(corpus, "run_list"))
        if "listing" in targets:
            listing_seeds(image, work, os.path.join(corpus, "listing"))
        if "recovery" in targets:
            recovery_seeds(image, records, os.path.join(corpus, "recovery"))
        if "lznt1" in targets:
            lznt1_seeds(image, records, os.path.join(corpus, "lznt1"))
        if "search" in targets:
            search_seeds(image, os.path.join(corpus, "search"))
        for target in targets:
            print("%s: %d seeds" % (target, len(os.listdir(os.path.join(corpus, target)))))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
