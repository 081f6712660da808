"""Builds a set of test images once into a cache, for all callers at once.

The images go into CACHE/KEY, where KEY names the tools that make them (so
a change to them builds anew). That directory is only ever seen complete:
it is built beside it and renamed into place, and older builds are removed.
Parallel callers wait on a lock; a build that failed moments ago is not
tried again by every waiting caller: they report its failure.
"""

import fcntl
import os
import shutil
import sys
import time
import traceback

FAILED_BUILD_SECONDS = 120


def build_once(cache, key, build):
    """Calls build(directory) unless CACHE/KEY is there; prints CACHE/KEY.

    Returns 0 when the images are ready, 1 when a recent build failed (its
    reason goes to standard error); a build that fails now raises.
    """
    cache = os.path.abspath(cache)
    os.makedirs(cache, exist_ok=True)
    ready = os.path.join(cache, key)
    failed = ready + ".failed"
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(ready):
            if os.path.exists(failed) and time.time() - os.path.getmtime(failed) < FAILED_BUILD_SECONDS:
                with open(failed) as reason:
                    print(reason.read(), file=sys.stderr)
                return 1
            for old in os.listdir(cache):
                if old != ".lock":
                    path = os.path.join(cache, old)
                    if os.path.isdir(path):
                        shutil.rmtree(path, ignore_errors=True)
                    else:
                        os.remove(path)
            work = ready + ".building"
            os.makedirs(work)
            try:
                build(work)
            except Exception:
                with open(failed, "w") as reason:
                    reason.write(traceback.format_exc())
                raise
            os.rename(work, ready)
    print(ready)
    return 0
