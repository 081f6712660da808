#!/usr/bin/env python3
"""Times whole recoveries of ntfs-3g volumes against what they must cost.

    recovery_bench.py BUILD_DIR CACHE_DIR SIZES REPEATS [MODES [OTHER_BUILD_DIR]]

SIZES: file counts, comma-separated (e.g. 1000,10000,100000), one volume
each (bench/make_bench_volume.py, built in parallel into CACHE_DIR once).
MODES: warm, cold or both, comma-separated (default warm,cold); cold drops
the page cache before every timed run (as root). OTHER_BUILD_DIR: a second
build of tazzle (say, of the last release) timed in the same repetitions,
its rows marked "other".

Every repetition runs dd of the range, tazzle with record 0 (boot sectors
gone), tazzle without it (record 0 and the mirror gone too), tar -x of the
recovered tree and tsk_recover -a of the intact volume, in that order turned
one step further each time, so that no run always follows the same one. Each
tazzle output is checked against the tree that was written. Then one run of
each tazzle case through bench/counted_tazzle gives the bytes read and,
through /usr/bin/time -v, the peak memory. Prints one table row per volume
and mode: the medians of the repetitions' ratios, their spread in brackets.
"""

import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def summary(values):
    """'MEDIAN [LOW-HIGH]' of ratios, two places."""
    return "%.2f [%.2f-%.2f]" % (median(values), min(values), max(values))


def peak_kib(time_output):
    """The peak resident size from /usr/bin/time -v's report, in KiB."""
    for line in time_output.splitlines():
        line = line.strip()
        if line.startswith("Maximum resident set size (kbytes):"):
            return int(line.rsplit(":", 1)[1])
    raise ValueError("no peak memory in /usr/bin/time's report")


def drive_reads(stderr):
    """(reads, bytes) from counted_tazzle's last line on standard error."""
    for line in reversed(stderr.splitlines()):
        if line.startswith("drive reads: "):
            reads, count = line[len("drive reads: "):].split()
            return int(reads), int(count)
    raise ValueError("no drive reads line")


def check_tree(manifest, root):
    """Paths of the manifest not at their place with their content."""
    wrong = []
    for directory in manifest["directories"]:
        if not os.path.isdir(os.path.join(root, directory)):
            wrong.append(directory + "/")
    for path, (size, digest) in manifest["files"].items():
        full = os.path.join(root, path)
        try:
            if os.path.getsize(full) != size:
                wrong.append(path)
                continue
            with open(full, "rb") as data:
                if hashlib.file_digest(data, "sha256").hexdigest() != digest:
                    wrong.append(path)
        except OSError:
            wrong.append(path)
    return wrong


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def timed(command, cold, cwd=None):
    subprocess.run(["sync"], check=True)
    if cold:
        drop_caches()
    start = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                                 result.stderr.decode(errors="replace")[-2000:]))
    return seconds


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    return path


def build_volumes(cache, sizes):
    tool = os.path.join(HERE, "make_bench_volume.py")
    with concurrent.futures.ThreadPoolExecutor(len(sizes)) as pool:
        places = list(pool.map(lambda n: subprocess.run([sys.executable, tool, cache, str(n)], check=True,
                                                        capture_output=True, text=True).stdout.strip(), sizes))
    return dict(zip(sizes, places))


def bench_volume(builds, place, files, repeats, modes, scratch):
    with open(os.path.join(place, "volume.txt")) as numbers:
        start, end, cluster, mft, mft_runs = numbers.read().split()
    with open(os.path.join(place, "manifest.json")) as text:
        manifest = json.load(text)
    arguments = ["0", start, end, cluster, mft]
    sectors = int(end) - int(start)
    images = {}
    for label, build in builds:
        images[label + "with record 0"] = (build, os.path.join(place, "boot.img"))
        images[label + "without record 0"] = (build, os.path.join(place, "boot-mft.img"))
    out = os.path.join(scratch, "out")

    def recover(case, counted_run=False):
        build, image = images[case]
        fresh(out)
        program = os.path.join(build, "bench", "counted_tazzle") if counted_run else os.path.join(build, "tazzle")
        return [program] + arguments + [out], dict(os.environ, TAZZLE_DRIVES=image)

    # The tree as tazzle gives it, packed once for tar -x.
    command, environment = recover("with record 0")
    subprocess.run(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    archive = os.path.join(scratch, "tree.tar")
    subprocess.run(["tar", "-C", out, "-cf", archive, "."], check=True)
    size_mib = sum(size for size, _ in manifest["files"].values()) / 2**20

    rows = []
    for mode in modes:
        cold = mode == "cold"
        times = {name: [] for name in ["dd", "tar", "tsk"] + list(images)}
        problems = {}
        def run_dd():
            times["dd"].append(timed(["dd", "if=" + images["with record 0"][1], "of=/dev/null", "bs=1M",
                                      "count=%d" % (sectors // 2048)], cold))

        def run_tazzle(name):
            command, environment = recover(name)
            subprocess.run(["sync"], check=True)
            if cold:
                drop_caches()
            begin = time.monotonic()
            subprocess.run(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=True)
            times[name].append(time.monotonic() - begin)
            wrong = check_tree(manifest, out)
            if wrong:
                problems[name] = "%d of %d wrong, e.g. %s" % (len(wrong), len(manifest["files"]), wrong[0])

        def run_tar():
            fresh(out)
            times["tar"].append(timed(["tar", "-C", out, "-xf", archive], cold))

        def run_tsk():
            fresh(out)
            times["tsk"].append(timed(["tsk_recover", "-a", os.path.join(place, "intact.img"), out], cold))

        steps = [run_dd] + [lambda name=name: run_tazzle(name) for name in images] + [run_tar, run_tsk]
        for repetition in range(repeats):
            # Each repetition begins one step further on, so that no run
            # always follows the same one (the writes of the one before, the
            # host's cache of a virtual disk).
            shift = repetition % len(steps)
            for step in steps[shift:] + steps[:shift]:
                step()
        for name in images:
            against_copy = [t / (d + x) for t, d, x in zip(times[name], times["dd"], times["tar"])]
            against_tsk = [t / k for t, k in zip(times[name], times["tsk"])]
            against_dd = [t / d for t, d in zip(times[name], times["dd"])]
            rows.append({"files": files, "mode": mode, "case": name,
                         "copy": summary(against_copy), "tsk": summary(against_tsk), "dd": summary(against_dd),
                         "seconds": median(times[name]), "dd_seconds": median(times["dd"]),
                         "tar_seconds": median(times["tar"]), "tsk_seconds": median(times["tsk"]),
                         "problem": problems.get(name, "")})

    for name in images:
        command, environment = recover(name, counted_run=True)
        result = subprocess.run(["/usr/bin/time", "-v"] + command, env=environment, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, check=True)
        reads, count = drive_reads(result.stderr)
        for row in rows:
            if row["case"] == name:
                row["read"] = "%.2f" % (count / (sectors * 512.0))
                row["reads"] = reads
                row["peak"] = "%.1f" % (peak_kib(result.stderr) / 1024.0)
    return rows, size_mib, sectors, mft_runs


def main():
    if len(sys.argv) not in (5, 6, 7):
        raise SystemExit("usage: recovery_bench.py BUILD_DIR CACHE_DIR SIZES REPEATS [MODES [OTHER_BUILD_DIR]]")
    build, cache = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sizes = [int(n) for n in sys.argv[3].split(",")]
    repeats = int(sys.argv[4])
    modes = (sys.argv[5] if len(sys.argv) >= 6 else "warm,cold").split(",")
    builds = [("", build)]
    if len(sys.argv) == 7:
        builds.append(("other, ", os.path.abspath(sys.argv[6])))
    places = build_volumes(cache, sizes)
    print("| files | data | cache | case | tazzle / (dd + tar -x) | tazzle / tsk_recover | tazzle / dd "
          "| bytes read / range | drive reads | peak MiB | seconds (dd, tar, tsk) | check |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for files in sizes:
        scratch = tempfile.mkdtemp(prefix="tazzle-recovery-bench-")
        try:
            rows, size_mib, sectors, mft_runs = bench_volume(builds, places[files], files, repeats, modes, scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        for row in rows:
            print("| %d | %d MiB in %d MiB, MFT in %s runs | %s | %s | %s | %s | %s | %s | %d | %s | %.2f (%.2f, %.2f, %.2f) | %s |"
                  % (files, size_mib, sectors // 2048, mft_runs, row["mode"], row["case"], row["copy"], row["tsk"],
                     row["dd"], row["read"], row["reads"], row["peak"], row["seconds"], row["dd_seconds"],
                     row["tar_seconds"], row["tsk_seconds"], row["problem"] or "exact"), flush=True)


if __name__ == "__main__":
    main()
