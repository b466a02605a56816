#!/usr/bin/env python3
"""The benchmarks' workloads, the same for every protocol.

  workload.py small DIR   2,000 files of 1-16 KiB of random bytes in 100 directories
  workload.py delta DIR   changes 1% of them, deletes 1%, moves 1% into a new directory
                          and adds 1%, with a fixed seed so every tool gets the same change
  workload.py clone SRC DST
                          a CI checkout of SRC's tree into DST: every file written anew
                          (new times, same bytes) except 1% whose content changes, half of
                          them keeping their size
"""
import os
import random
import sys


def small(root):
    random.seed(42)
    for d in range(100):
        dd = os.path.join(root, "d%03d" % d)
        os.makedirs(dd)
        for f in range(20):
            with open(os.path.join(dd, "f%02d.dat" % f), "wb") as out:
                out.write(os.urandom(random.randint(1024, 16384)))


def delta(root):
    random.seed(7)
    files = sorted(os.path.join(dp, f) for dp, _, fs in os.walk(root) for f in fs)
    # Moved files keep their names and land in a new directory, so their names must differ.
    moved = [os.path.join(root, "d%03d" % random.randrange(100), "f%02d.dat" % i) for i in range(20)]
    rest = [p for p in files if p not in moved]
    random.shuffle(rest)
    changed, deleted = rest[:20], rest[20:40]
    for p in changed:
        with open(p, "ab") as out:
            out.write(os.urandom(100))
    for p in deleted:
        os.remove(p)
    os.makedirs(os.path.join(root, "moved"))
    for p in moved:
        os.rename(p, os.path.join(root, "moved", os.path.basename(p)))
    for i in range(20):
        with open(os.path.join(root, "d%03d" % (i * 5), "new%02d.dat" % i), "wb") as out:
            out.write(os.urandom(random.randint(1024, 16384)))


def clone(src, dst):
    random.seed(11)
    files = sorted(os.path.relpath(os.path.join(dp, f), src)
                   for dp, _, fs in os.walk(src) for f in fs)
    edited = set(random.sample(files, len(files) // 100))
    for i, rel in enumerate(files):
        with open(os.path.join(src, rel), "rb") as f:
            data = f.read()
        if rel in edited:
            # Half the edits keep the size: only the content tells them apart.
            data = os.urandom(len(data)) if i % 2 else data + os.urandom(100)
        os.makedirs(os.path.dirname(os.path.join(dst, rel)), exist_ok=True)
        with open(os.path.join(dst, rel), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    if sys.argv[1] == "clone":
        clone(sys.argv[2], sys.argv[3])
    else:
        {"small": small, "delta": delta}[sys.argv[1]](sys.argv[2])
