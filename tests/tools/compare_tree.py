#!/usr/bin/env python3
"""Compares a recovered tree with the manifest of the tree that was written.

    compare_tree.py MANIFEST OUTDIR [--log LOG] [--without-mft-map] [--wine]
                    [--except-record N]

Every file of the manifest must be at its path (a hard-linked file at every
one of its paths, all of them names of one file), with its content byte for byte, its modification and
access times to the 100 ns, its read-only bit as the write bits of its mode
and its hidden, system and archive bits in the user.DOSATTRIB attribute;
every directory must be there with its bits; deleted entries must not be.
Apart from the metadata files that mkntfs made, nothing else may be there.

--log LOG: the run's standard output must name every file and directory
of the tree on a line of its own, as "\" and the names of the path joined
by "\" (an error text in parentheses may follow a file's name).

--without-mft-map: the run had no map of the MFT (record 0 and its mirror
both gone), so it cannot place a parent whose record lies beyond the MFT's
first extent. Files below such a directory must then come back exact
somewhere in the tree, under their own name (or that name with a collision
suffix); those whose directories all lie in the first extent must still be
at their paths.

--wine: the tree was written by the Windows build under Wine, which keeps
the read-only bit in the mode and only the hidden and system bits in
user.DOSATTRIB: it has no place for the archive bit, and writes the
attribute only when hidden or system is set.

--except-record N: the file of record N was damaged on purpose; it may be
anywhere or nowhere, with any content, and its paths are not checked.

Prints one line per difference, then "files exact N of M" and, with
--without-mft-map, where the others landed and "files elsewhere K". Exits
with 1 when anything differs.
"""

import hashlib
import json
import os
import stat
import sys

BLOCK_HASH_BYTES = 65536
DOS_BITS = 0x26  # hidden, system, archive
WINE_DOS_BITS = 0x06  # hidden, system


def read_tree(root):
    """Relative path -> lstat result for everything below root."""
    entries = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories + files:
            full = os.path.join(directory, name)
            entries[os.path.relpath(full, root)] = os.lstat(full)
    return entries


def dos_attribute(path):
    try:
        return os.getxattr(path, "user.DOSATTRIB", follow_symlinks=False).decode(errors="replace")
    except OSError:
        return None


def expected_dos_attribute(bits, kept):
    """user.DOSATTRIB as the build writes it: the Linux build all the bits, once
    any of hidden, system and archive is set; Wine hidden and system alone."""
    if not bits & kept:
        return None
    return "0x%x" % (bits if kept == DOS_BITS else bits & kept)


def describe_content(path, entry):
    """Why the content differs: sizes, first differing 64 KiB block and what it holds."""
    # Read without moving the access time, so that a second look still sees
    # the time the recovery set.
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NOATIME", 0))
    with os.fdopen(descriptor, "rb") as source:
        content = source.read()
    if hashlib.sha256(content).hexdigest() == entry["sha256"]:
        return None
    why = ["content differs: %d bytes, written %d" % (len(content), entry["size"])]
    for index, expected in enumerate(entry["blocks"]):
        block = content[index * BLOCK_HASH_BYTES:(index + 1) * BLOCK_HASH_BYTES]
        if hashlib.sha1(block).hexdigest()[:16] != expected:
            kind = "zeros" if block and not any(block) else ("missing" if not block else "other bytes")
            why.append("first differing block at offset %d (%s)" % (index * BLOCK_HASH_BYTES, kind))
            break
    return ", ".join(why)


def check_file(path, info, entry, kept):
    """Differences of one recovered file against its manifest entry."""
    problems = []
    if not stat.S_ISREG(info.st_mode):
        return ["is not a regular file"]
    # The times are read before the content, which a read may change.
    if info.st_mtime_ns != entry["mtime_ns"]:
        problems.append("mtime %d, written %d (off by %d ns)"
                        % (info.st_mtime_ns, entry["mtime_ns"], info.st_mtime_ns - entry["mtime_ns"]))
    if info.st_atime_ns != entry["atime_ns"]:
        problems.append("atime %d, written %d" % (info.st_atime_ns, entry["atime_ns"]))
    read_only = bool(entry["attributes"] & 0x01)
    writable = bool(info.st_mode & 0o222)
    if read_only == writable:
        problems.append("mode %o, but read-only is %s" % (stat.S_IMODE(info.st_mode), read_only))
    dos = dos_attribute(path)
    if dos != expected_dos_attribute(entry["attributes"], kept):
        problems.append("user.DOSATTRIB %r, bits written 0x%x" % (dos, entry["attributes"]))
    content = describe_content(path, entry)
    if content:
        problems.append(content)
    return problems


def suffixed(by_name, name):
    """Entries named `name` or, after a collision, `name` with a dot and a number."""
    found = list(by_name.get(name, []))
    for other, paths in by_name.items():
        if other.startswith(name + ".") and other[len(name) + 1:].isdigit():
            found.extend(paths)
    return found


def check_log(log, manifest, placeable):
    """Entries of the tree that no line of the log names."""
    with open(log, "rb") as source:
        lines = source.read().decode("utf-8", "surrogateescape").split("\n")
    named = set()
    for line in lines:
        # The error tail is the last " (" of the line, after the last name.
        cut = line.rfind(" (")
        if cut > line.rfind("\\") and line.endswith(")"):
            line = line[:cut]
        named.add(line)
    missing = []
    for entry in manifest["files"]:
        paths = entry.get("paths", [entry["path"]])
        for path in paths:
            if placeable(path) and "\\" + path.replace("/", "\\") not in named:
                missing.append("%s: no line of the log names it" % path)
    for entry in manifest["directories"]:
        if placeable(entry["path"] + "/x") and "\\" + entry["path"].replace("/", "\\") not in named:
            missing.append("%s/: no line of the log names it" % entry["path"])
    return missing


def ancestors(path):
    parts = path.split("/")
    return ["/".join(parts[:i]) for i in range(1, len(parts))]


def main():
    arguments = sys.argv[1:]
    without_map = "--without-mft-map" in arguments
    kept = WINE_DOS_BITS if "--wine" in arguments else DOS_BITS
    arguments = [argument for argument in arguments if argument not in ("--without-mft-map", "--wine")]
    damaged_record = None
    if "--except-record" in arguments:
        index = arguments.index("--except-record")
        damaged_record = int(arguments[index + 1])
        del arguments[index:index + 2]
    log = None
    if "--log" in arguments:
        index = arguments.index("--log")
        log = arguments[index + 1]
        del arguments[index:index + 2]
    if len(arguments) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(arguments[0], encoding="utf-8") as source:
        manifest = json.load(source)
    root = arguments[1]
    beyond = manifest["mft_first_extent_records"] if without_map else None
    found = read_tree(root)
    accounted = set()
    problems = []
    directory_records = {d["path"]: d["record"] for d in manifest["directories"]}

    def placeable(path):
        return beyond is None or all(directory_records[a] < beyond for a in ancestors(path))

    by_name = {}
    for relative in found:
        by_name.setdefault(os.path.basename(relative), []).append(relative)

    exact = 0
    elsewhere = 0
    landings = {}
    if damaged_record is not None:
        for entry in manifest["files"]:
            if entry["record"] == damaged_record:
                accounted.update(p for p in entry.get("paths", [entry["path"]]) if p in found)
        manifest["files"] = [e for e in manifest["files"] if e["record"] != damaged_record]

    def landed_elsewhere(entry, paths):
        """A name of the file under a parent the run could not place: the file
        exact under that name (or a suffix of it) somewhere not yet taken."""
        candidates = [c for p in paths for c in suffixed(by_name, os.path.basename(p))
                      if c not in accounted and stat.S_ISREG(found[c].st_mode)]
        for candidate in candidates:
            if not check_file(os.path.join(root, candidate), found[candidate], entry, kept):
                accounted.add(candidate)
                return candidate
        return None

    for entry in manifest["files"]:
        paths = entry.get("paths", [entry["path"]])
        present = [p for p in paths if p in found]
        if present:
            accounted.update(present)
            issues = []
            for path in present:
                differences = check_file(os.path.join(root, path), found[path], entry, kept)
                if differences:
                    issues.append("%s: %s" % (path, "; ".join(differences)))
            if len(set((found[p].st_dev, found[p].st_ino) for p in present)) > 1:
                issues.append("%s: its names %s are not hard links of one file" % (entry["path"], present))
            for path in paths:
                if path in present:
                    continue
                if placeable(path):
                    issues.append("%s: hard-link name missing (of %s)" % (path, entry["path"]))
                elif landed_elsewhere(entry, [path]) is None:
                    issues.append("%s: hard-link name missing, and found exact nowhere else" % path)
            if issues:
                problems.extend(issues)
            else:
                exact += 1
            continue
        if not all(placeable(p) for p in paths):
            matched = landed_elsewhere(entry, paths)
            if matched is not None:
                for _other_name in paths[1:]:
                    landed_elsewhere(entry, paths)  # where the other names landed
                elsewhere += 1
                landed = os.path.dirname(matched) or "the output root"
                landings[landed] = landings.get(landed, 0) + 1
                continue
            problems.append("%s: missing, and found exact nowhere else (parent beyond the first extent)"
                            % entry["path"])
            continue
        problems.append("%s: missing" % entry["path"])

    for entry in manifest["directories"]:
        path = entry["path"]
        if path not in found:
            if placeable(path + "/x"):
                problems.append("%s/: directory missing" % path)
            continue
        accounted.add(path)
        if not stat.S_ISDIR(found[path].st_mode):
            problems.append("%s/: is not a directory" % path)
            continue
        dos = dos_attribute(os.path.join(root, path))
        if dos != expected_dos_attribute(entry["attributes"], kept):
            problems.append("%s/: user.DOSATTRIB %r, bits written 0x%x" % (path, dos, entry["attributes"]))

    for path in manifest["absent"]:
        if path in found:
            accounted.add(path)
            problems.append("%s: deleted, but recovered" % path)

    system = set(entry["path"] for entry in manifest["system_entries"])
    for relative in sorted(found):
        if relative in accounted or relative in system:
            continue
        if relative.split("/")[0] in system and relative.split("/")[0] == "$Extend":
            continue
        if beyond is not None and stat.S_ISDIR(found[relative].st_mode):
            continue  # a directory placed where the MFT gave no answer
        kind = "directory" if stat.S_ISDIR(found[relative].st_mode) else "file of %d bytes" % found[relative].st_size
        problems.append("%r: unexpected %s" % (relative, kind))

    if log is not None:
        problems.extend(check_log(log, manifest, placeable))

    for problem in problems:
        print(problem)
    print("metadata entries %d of %d" % (len(system & set(found)), len(system)))
    print("files exact %d of %d" % (exact, len(manifest["files"])))
    if beyond is not None:
        for landed, number in sorted(landings.items()):
            print("placed elsewhere: %d under %s" % (number, landed))
        print("files elsewhere %d" % elsewhere)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
