#!/usr/bin/env python3
"""Checks what a recovery with --deleted made against what was deleted.

    compare_deleted.py MANIFEST OUTDIR LOG [--plain PLAIN_OUTDIR PLAIN_LOG] [--wine]
    compare_deleted.py --absent MANIFEST IMAGE START OUTDIR LOG [--plain PLAIN_OUTDIR PLAIN_LOG]

The first form takes a manifest of make_deleted_volume.py: every deleted
file must be at its path under OUTDIR ("[deleted]/..." or
"[deleted]/[lost]/..."), with the bytes that were not overwritten (those
of clusters a live file took as zeros), its modification and access times
and its attribute bits (as compare_tree.py checks them, --wine as there);
every deleted directory must be there; nothing else may be under
[deleted] but their parent directories. LOG must name each of them on a
line of its own, "[deleted]" and the path's names behind "\\", ending in
" (clusters reused)" exactly where a cluster was reused.

The second form takes a manifest of make_tree.py and its undamaged IMAGE
(the volume at sector START): each of its "absent" (deleted) files must be
at "[deleted]/" and its path under OUTDIR, with the bytes The Sleuth Kit's
icat reads for the record fls -r lists at that path, but for the clusters
that $Bitmap (as icat reads it) shows as taken, which must be zeros, and
then only then its line marked.

--plain: the same volume recovered without --deleted. Its tree must be
OUTDIR's without [deleted], entry for entry (kind, size, bytes, times,
mode, user.DOSATTRIB), and its log LOG's first lines, the rest of LOG
being "[deleted]" lines alone.

Prints one line per difference and a summary; exits with 1 when anything
differs.
"""

import hashlib
import json
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_tree  # noqa: E402
import make_deleted_volume  # noqa: E402
import ntfs_image  # noqa: E402

DELETED = "[deleted]"
REUSED = " (clusters reused)"
SAME_MOMENT_NS = 60 * 10**9


def read_log(path):
    with open(path, "rb") as source:
        return source.read().decode("utf-8", "surrogateescape")


def log_name(path):
    return path.replace("/", "\\")


def fingerprint(path, info):
    """What must be the same in both trees for one entry."""
    kind = "directory" if stat.S_ISDIR(info.st_mode) else "file" if stat.S_ISREG(info.st_mode) else "other"
    digest = None
    if kind == "file":
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NOATIME", 0))
        with os.fdopen(descriptor, "rb") as source:
            digest = hashlib.sha256(source.read()).hexdigest()
    # A file the run could not finish keeps the times of its making, which
    # differ from run to run: its change time is its modification time.
    stamped = abs(info.st_ctime_ns - info.st_mtime_ns) > SAME_MOMENT_NS
    times = (info.st_mtime_ns, info.st_atime_ns) if kind == "file" and stamped else None
    return (kind, info.st_size if kind == "file" else None, digest, times,
            stat.S_IMODE(info.st_mode), compare_tree.dos_attribute(path))


def compare_plain(outdir, log, plain, plain_log):
    problems = []
    with_deleted = {p: i for p, i in compare_tree.read_tree(outdir).items()
                    if p.split("/")[0] != DELETED}
    without = compare_tree.read_tree(plain)
    for path in sorted(set(with_deleted) | set(without)):
        if path not in without:
            problems.append("%s: only with --deleted" % path)
        elif path not in with_deleted:
            problems.append("%s: only without --deleted" % path)
        elif fingerprint(os.path.join(outdir, path), with_deleted[path]) != \
                fingerprint(os.path.join(plain, path), without[path]):
            problems.append("%s: differs with --deleted: %r, without: %r"
                            % (path, fingerprint(os.path.join(outdir, path), with_deleted[path]),
                               fingerprint(os.path.join(plain, path), without[path])))
    text = read_log(log)
    plain_text = read_log(plain_log)
    if not text.startswith(plain_text):
        problems.append("the log with --deleted does not begin with the log without it")
    else:
        for line in text[len(plain_text):].split("\n")[:-1]:
            if not line.startswith(DELETED + "\\"):
                problems.append("after the live tree's lines: %r" % line)
    print("live entries %d, the same with and without --deleted" % len(without))
    return problems


def deleted_lines(log):
    lines = {}
    for line in read_log(log).split("\n"):
        if line.startswith(DELETED):
            reused = line.endswith(REUSED)
            name = line[:-len(REUSED)] if reused else line
            lines.setdefault(name, []).append(line)
    return lines


def check_manifest(manifest, outdir, log, kept):
    problems = []
    found = compare_tree.read_tree(outdir)
    lines = deleted_lines(log)
    accounted = set()
    exact = 0
    for entry in manifest["deleted"]:
        path = entry["path"]
        for ancestor in compare_tree.ancestors(path):
            accounted.add(ancestor)
        if path not in found:
            problems.append("%s: missing" % path)
            continue
        accounted.add(path)
        issues = compare_tree.check_file(os.path.join(outdir, path), found[path], entry, kept)
        want = log_name(path) + (REUSED if entry["reused"] else "")
        if lines.get(log_name(path)) != [want]:
            issues.append("log lines %r, not %r" % (lines.get(log_name(path)), want))
        if issues:
            problems.append("%s: %s" % (path, "; ".join(issues)))
        else:
            exact += 1
    for path in manifest["deleted_directories"]:
        for ancestor in compare_tree.ancestors(path):
            accounted.add(ancestor)
        accounted.add(path)
        if path not in found or not stat.S_ISDIR(found[path].st_mode):
            problems.append("%s/: directory missing" % path)
        elif lines.get(log_name(path)) != [log_name(path)]:
            problems.append("%s/: log lines %r" % (path, lines.get(log_name(path))))
    for path in sorted(found):
        if path.split("/")[0] == DELETED and path not in accounted:
            problems.append("%r: unexpected under %s" % (path, DELETED))
    named = set(log_name(e["path"]) for e in manifest["deleted"]) | \
        set(log_name(p) for p in manifest["deleted_directories"])
    for name in sorted(lines):
        if name not in named:
            problems.append("log line %r names nothing deleted" % name)
    print("deleted files exact %d of %d" % (exact, len(manifest["deleted"])))
    return problems


def tsk_records(image, start):
    listing = subprocess.run(["fls", "-rp", "-o", str(start), image], capture_output=True,
                             check=True).stdout.decode("utf-8", "surrogateescape")
    records = {}
    for line in listing.splitlines():
        head, _tab, path = line.partition(":\t")
        if "*" in head:
            records[path] = int(head.split()[-1].split("-")[0].split("(")[0])
    return records


def check_absent(manifest, image, start, outdir, log):
    problems = []
    records = tsk_records(image, start)
    lines = deleted_lines(log)
    bitmap = make_deleted_volume.bitmap_of(image, start)
    volume = ntfs_image.Volume(image, start)
    exact = 0
    absent = [path for path in manifest["absent"] if path in records]
    for path in manifest["absent"]:
        if path not in records:
            problems.append("%s: fls -r does not list it as deleted" % path)
    for path in absent:
        recovered = os.path.join(outdir, DELETED, path)
        if os.path.isdir(recovered):
            exact += 1
            continue
        icat = subprocess.run(["icat", "-o", str(start), image, str(records[path])],
                              capture_output=True, check=True).stdout
        content, reused = make_deleted_volume.expected_content(
            volume, bitmap, {"record": records[path], "content": icat})
        name = log_name(DELETED + "/" + path)
        if not os.path.isfile(recovered):
            problems.append("%s: missing under %s" % (path, DELETED))
        elif open(recovered, "rb").read() != content:
            problems.append("%s: not the %d bytes icat reads%s" % (path, len(icat),
                                                                   " (reused)" if reused else ""))
        elif lines.get(name) != [name + (REUSED if reused else "")]:
            problems.append("%s: log lines %r" % (path, lines.get(name)))
        else:
            exact += 1
    volume.close()
    print("deleted entries as The Sleuth Kit reads them %d of %d" % (exact, len(manifest["absent"])))
    return problems


def main():
    arguments = sys.argv[1:]
    kept = compare_tree.WINE_DOS_BITS if "--wine" in arguments else compare_tree.DOS_BITS
    arguments = [argument for argument in arguments if argument != "--wine"]
    plain = None
    if "--plain" in arguments:
        index = arguments.index("--plain")
        plain = arguments[index + 1:index + 3]
        del arguments[index:index + 3]
    problems = []
    if arguments[:1] == ["--absent"] and len(arguments) == 6:
        _flag, manifest_path, image, start, outdir, log = arguments
        with open(manifest_path, encoding="utf-8") as source:
            manifest = json.load(source)
        problems += check_absent(manifest, image, int(start), outdir, log)
    elif len(arguments) == 3:
        manifest_path, outdir, log = arguments
        with open(manifest_path, encoding="utf-8") as source:
            manifest = json.load(source)
        problems += check_manifest(manifest, outdir, log, kept)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    if plain is not None:
        problems += compare_plain(outdir, log, plain[0], plain[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
