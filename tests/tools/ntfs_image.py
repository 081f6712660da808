"""Read-only access to an NTFS volume inside an image file, for the test tools.

Just enough of the on-disk format to place MFT records, undo their update
sequence, walk their attributes and decode run lists. Every read is checked
against its buffer; a record that does not parse is reported as None.
"""

import struct

SECTOR = 512
RECORD = 1024

ATTR_STANDARD_INFORMATION = 0x10
ATTR_ATTRIBUTE_LIST = 0x20
ATTR_FILE_NAME = 0x30
ATTR_DATA = 0x80
ATTR_END = 0xFFFFFFFF

ATTR_FLAG_COMPRESSED = 0x0001


class Geometry:
    """What a recovery is told when the boot sector is gone: the cluster size and
    the MFT's offset, in sectors."""

    def __init__(self, cluster_sectors, mft_offset):
        self.sectors_per_cluster = cluster_sectors
        self.mft_lcn = mft_offset // cluster_sectors
        self.mft_offset = mft_offset

    @property
    def cluster_bytes(self):
        return self.sectors_per_cluster * SECTOR


class BootSector:
    """The fields of an NTFS boot sector that the tools need."""

    def __init__(self, raw):
        if len(raw) < SECTOR or raw[3:11] != b"NTFS    ":
            raise ValueError("not an NTFS boot sector")
        self.raw = raw
        self.bytes_per_sector = struct.unpack_from("<H", raw, 0x0B)[0]
        self.sectors_per_cluster = raw[0x0D]
        self.hidden_sectors = struct.unpack_from("<I", raw, 0x1C)[0]
        self.total_sectors = struct.unpack_from("<Q", raw, 0x28)[0]
        self.mft_lcn = struct.unpack_from("<Q", raw, 0x30)[0]
        self.mftmirr_lcn = struct.unpack_from("<Q", raw, 0x38)[0]

    @property
    def cluster_bytes(self):
        return self.sectors_per_cluster * SECTOR


def decode_runs(raw, offset, limit, vcn=0):
    """Decodes the run list at raw[offset:limit] into (vcn, lcn or None, length)."""
    runs = []
    lcn = 0
    while offset < limit:
        header = raw[offset]
        if header == 0:
            break
        length_size = header & 0x0F
        offset_size = header >> 4
        if length_size == 0 or length_size > 8 or offset_size > 8:
            break
        if offset + 1 + length_size + offset_size > limit:
            break
        length = int.from_bytes(raw[offset + 1:offset + 1 + length_size], "little")
        if offset_size == 0:
            runs.append((vcn, None, length))
        else:
            start = offset + 1 + length_size
            delta = int.from_bytes(raw[start:start + offset_size], "little", signed=True)
            lcn += delta
            runs.append((vcn, lcn, length))
        vcn += length
        offset += 1 + length_size + offset_size
    return runs


class Attribute:
    def __init__(self, record, offset):
        raw = record.raw
        self.record = record
        self.offset = offset
        self.type, self.length = struct.unpack_from("<II", raw, offset)
        self.non_resident = raw[offset + 8]
        name_length = raw[offset + 9]
        name_offset = struct.unpack_from("<H", raw, offset + 10)[0]
        self.flags = struct.unpack_from("<H", raw, offset + 0x0C)[0]
        # log2 of the clusters of a compression unit, in non-resident headers
        self.compression_unit = raw[offset + 0x22] if self.non_resident and self.length > 0x22 else 0
        start = offset + name_offset
        self.name = raw[start:start + 2 * name_length].decode("utf-16-le", "replace")

    def value(self):
        """The resident value, clipped to the attribute, or None."""
        if self.non_resident:
            return None
        raw = self.record.raw
        length, value_offset = struct.unpack_from("<IH", raw, self.offset + 0x10)
        start = self.offset + value_offset
        end = start + length
        if end > self.offset + self.length or end > len(raw):
            return None
        return raw[start:end]

    @property
    def starting_vcn(self):
        if not self.non_resident or self.length < 0x40:
            return 0
        return struct.unpack_from("<Q", self.record.raw, self.offset + 0x10)[0]

    def runs(self):
        """The decoded run list of a non-resident attribute, or []."""
        if not self.non_resident or self.length < 0x40:
            return []
        raw = self.record.raw
        runs_offset = struct.unpack_from("<H", raw, self.offset + 0x20)[0]
        return decode_runs(raw, self.offset + runs_offset, self.offset + self.length,
                           self.starting_vcn)

    def data_size(self):
        if self.non_resident:
            return struct.unpack_from("<Q", self.record.raw, self.offset + 0x30)[0]
        value = self.value()
        return 0 if value is None else len(value)


class FileName:
    def __init__(self, value):
        self.parent = int.from_bytes(value[0:6], "little")
        self.flags = struct.unpack_from("<I", value, 0x38)[0]
        length = value[0x40]
        self.namespace = value[0x41]
        self.name = value[0x42:0x42 + 2 * length].decode("utf-16-le", "surrogatepass")


class ListEntry:
    def __init__(self, raw, offset):
        self.type, self.length, self.name_length = struct.unpack_from("<IHB", raw, offset)
        self.starting_vcn = struct.unpack_from("<Q", raw, offset + 0x08)[0]
        self.record = int.from_bytes(raw[offset + 0x10:offset + 0x16], "little")
        self.sequence = struct.unpack_from("<H", raw, offset + 0x16)[0]


def parse_list(raw):
    entries = []
    offset = 0
    while offset + 0x1A <= len(raw):
        entry = ListEntry(raw, offset)
        if entry.length < 0x1A or offset + entry.length > len(raw):
            break
        entries.append(entry)
        offset += entry.length
    return entries


class Record:
    """One MFT record with its update sequence undone."""

    def __init__(self, raw):
        self.raw = raw
        self.flags = struct.unpack_from("<H", raw, 0x16)[0]
        self.number = struct.unpack_from("<I", raw, 0x2C)[0]
        self.base = struct.unpack_from("<Q", raw, 0x20)[0]

    @property
    def in_use(self):
        return bool(self.flags & 1)

    @property
    def is_directory(self):
        return bool(self.flags & 2)

    def attributes(self):
        raw = self.raw
        offset = struct.unpack_from("<H", raw, 0x14)[0]
        found = []
        while offset + 16 <= len(raw):
            kind, length = struct.unpack_from("<II", raw, offset)
            if kind == ATTR_END or length < 16 or offset + length > len(raw):
                break
            found.append(Attribute(self, offset))
            offset += length
        return found

    def first(self, kind):
        for attribute in self.attributes():
            if attribute.type == kind:
                return attribute
        return None

    def file_names(self):
        names = []
        for attribute in self.attributes():
            if attribute.type == ATTR_FILE_NAME:
                value = attribute.value()
                if value is not None and len(value) >= 0x42 and len(value) >= 0x42 + 2 * value[0x40]:
                    names.append(FileName(value))
        return names


def parse_record(raw):
    """A Record from 1024 raw bytes, or None when the "FILE" test or the fixups fail."""
    if len(raw) < RECORD or raw[0:4] != b"FILE":
        return None
    usa_offset, usa_count = struct.unpack_from("<HH", raw, 4)
    if usa_count < 2 or usa_offset + 2 * usa_count > RECORD or (usa_count - 1) * SECTOR > RECORD:
        return None
    fixed = bytearray(raw[:RECORD])
    check = fixed[usa_offset:usa_offset + 2]
    for i in range(1, usa_count):
        end = i * SECTOR
        if fixed[end - 2:end] != check:
            return None
        fixed[end - 2:end] = fixed[usa_offset + 2 * i:usa_offset + 2 * i + 2]
    try:
        return Record(bytes(fixed))
    except struct.error:
        return None


class Volume:
    """An NTFS volume that begins at sector `start` of an image file."""

    def __init__(self, image_path, start, boot_raw=None, geometry=None):
        self.path = image_path
        self.start = start
        self.file = open(image_path, "rb")
        if geometry is not None:
            self.boot = geometry
        else:
            self.boot = BootSector(boot_raw if boot_raw is not None else self.read(start, 1))
        self.mft_extents = None
        self.record_index = None  # number -> sector, where a first pass found them
        record0 = self.read_record_at(self.mft_sector())
        if geometry is not None and (record0 is None or record0.number != 0):
            # The map from the copy of record 0 that record 1 names.
            record0 = None
            record1 = self.read_record_at(self.mft_sector() + 2)
            data = record1.first(ATTR_DATA) if record1 is not None and record1.number == 1 else None
            runs = [run for run in (data.runs() if data is not None else []) if run[1] is not None]
            if runs:
                record0 = self.read_record_at(self.cluster_sector(runs[0][1]))
                if record0 is not None and record0.number != 0:
                    record0 = None
        if record0 is not None:
            data = record0.first(ATTR_DATA)
            if data is not None and data.non_resident:
                self.mft_extents = [run for run in data.runs() if run[1] is not None]
                # The further extents, in records that the first extent holds.
                runs = self.data_runs(record0)
                self.mft_extents = [run for run in runs if run[1] is not None]

    def close(self):
        self.file.close()

    def read(self, sector, count):
        self.file.seek(sector * SECTOR)
        return self.file.read(count * SECTOR)

    @property
    def cluster_sectors(self):
        return self.boot.sectors_per_cluster

    def cluster_sector(self, lcn):
        return self.start + lcn * self.cluster_sectors

    def mft_sector(self):
        if isinstance(self.boot, Geometry):
            return self.start + self.boot.mft_offset
        return self.cluster_sector(self.boot.mft_lcn)

    def record_sector(self, number):
        """Absolute sector of record `number`, through the MFT's own runs when known."""
        if self.mft_extents:
            vcn_bytes = number * RECORD
            for vcn, lcn, length in self.mft_extents:
                first = vcn * self.boot.cluster_bytes
                limit = (vcn + length) * self.boot.cluster_bytes
                if first <= vcn_bytes < limit:
                    return self.cluster_sector(lcn) + (vcn_bytes - first) // SECTOR
        elif self.record_index is not None and number in self.record_index:
            return self.record_index[number]
        return self.mft_sector() + 2 * number

    def read_record_at(self, sector):
        return parse_record(self.read(sector, 2))

    def record(self, number):
        return self.read_record_at(self.record_sector(number))

    def attribute_list(self, record):
        """The entries of the record's attribute list, resident or not, or None."""
        attribute = record.first(ATTR_ATTRIBUTE_LIST)
        if attribute is None:
            return None
        if not attribute.non_resident:
            value = attribute.value()
            return parse_list(value) if value is not None else []
        raw = b""
        for _vcn, lcn, length in attribute.runs():
            if lcn is None:
                raw += bytes(length * self.boot.cluster_bytes)
            else:
                raw += self.read(self.cluster_sector(lcn), length * self.cluster_sectors)
        return parse_list(raw[:attribute.data_size()])

    def file_attributes(self, record, kind):
        """Every attribute of `kind` of the file: its record's, then those of the records
        its attribute list names (each once)."""
        found = [a for a in record.attributes() if a.type == kind]
        entries = self.attribute_list(record) or []
        seen = {record.number}
        for entry in entries:
            if entry.type != kind or entry.record in seen:
                continue
            seen.add(entry.record)
            holder = self.record(entry.record)
            if holder is None or holder.base & 0xFFFFFFFFFFFF != record.number:
                continue
            found.extend(a for a in holder.attributes() if a.type == kind)
        return found

    def data_runs(self, record):
        """The runs of the file's unnamed $DATA over all its extents, in VCN order."""
        extents = [a for a in self.file_attributes(record, ATTR_DATA) if a.name == "" and a.non_resident]
        runs = []
        for extent in sorted(extents, key=lambda a: a.starting_vcn):
            runs.extend(extent.runs())
        return runs

    def first_extent_records(self):
        """How many records the MFT's first extent holds."""
        if not self.mft_extents:
            return None
        return self.mft_extents[0][2] * self.boot.cluster_bytes // RECORD

    def run_sectors(self, runs):
        """Absolute [first, limit) sector ranges of the runs that have clusters."""
        ranges = []
        for _vcn, lcn, length in runs:
            if lcn is not None:
                ranges.append((self.cluster_sector(lcn), self.cluster_sector(lcn + length)))
        return ranges


def find_boot_sector(image_path, start):
    with open(image_path, "rb") as image:
        image.seek(start * SECTOR)
        return image.read(SECTOR)
