#!/usr/bin/env python3
"""A sparse input on Linux: each piece gets a hole where the input has one
and keeps its full length, on the disk of the build folder and on tmpfs.

Usage: sparse_test.py CARVEX layouts|break

  layouts  inputs that begin with, end with and are all a hole, a hole
           across a piece's end, a hole longer than a transfer: the pieces
           join to the input (cmp), and take no more blocks than the input
           plus one a piece (a block of data cut in two)
  break    SIGINT during a hole of many pieces: the run ends by the signal
           within a piece or two, and the pieces hold every byte taken.
           strace holds each ftruncate (the call that passes a hole) for a
           while, so that the request surely comes during the hole

Exit status 0: passed; 77: could not be arranged here (the reason is printed).
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CARVEX = os.path.abspath(sys.argv[1])
SKIP = 77
MiB = 1 << 20
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def skip(reason):
    print("SKIP:", reason)
    sys.exit(SKIP)


def places():
    """(name, folder) on the build folder's disk and on tmpfs."""
    found = [("disk", tempfile.mkdtemp(prefix="sparse-", dir=os.getcwd()))]
    if os.path.isdir("/dev/shm"):
        found.append(("tmpfs", tempfile.mkdtemp(prefix="carvex-sparse-", dir="/dev/shm")))
    return found


def make_input(path, size, data):
    """A file of `size` bytes that holds random bytes at each (offset,
    length) of `data` and holes elsewhere."""
    rng = random.Random(size)
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, length in data:
            f.seek(offset)
            f.write(rng.randbytes(length))


def pieces(folder, base="in"):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if n.startswith(base + ".") and len(n) == len(base) + 3)


def data_extents(path):
    """The (start, end) of every range that the file system holds as data."""
    found = []
    fd = os.open(path, os.O_RDONLY)
    try:
        at, size = 0, os.fstat(fd).st_size
        while at < size:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:  # ENXIO: a hole up to the end
                break
            at = os.lseek(fd, start, os.SEEK_HOLE)
            found.append((start, at))
    finally:
        os.close(fd)
    return found


def run(folder, args, **popen):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    return subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, **popen)


def layouts():
    """Each layout, split on each file system: the pieces' sizes, their
    bytes (the join against the input, by cmp), and their blocks; a piece
    whose part of the input holds no data takes none."""
    bound = MiB  # the most data of one transfer
    # (what, size, data extents (offset, length), maxlen)
    rows = [
        ("begins with a hole", 5 * MiB, [(3 * MiB + 5, 100000)], 1000000),
        ("ends with a hole", 4 * MiB + 3, [(0, 200000)], 1000000),
        ("all a hole", 3 * MiB + 7, [], 1000000),
        ("a hole across a piece's end", 2000000, [(0, 700000), (1300000, 100000)], 1000000),
        ("holes longer than a transfer, within a piece and across pieces",
         100 * MiB + 1, [(0, 10000), (40 * MiB, 5 * bound), (90 * MiB - 1, 3)], 1455360 * 23),
        ("data cut in two at every piece's end", 64 * 4096, [(0, 4096 * 20), (4096 * 40, 4096 * 24)],
         4096 * 3 + 1000),
    ]
    for where, folder in places():
        try:
            block = os.statvfs(folder).f_bsize
            for what, size, data, maxlen in rows:
                label = "%s, %s" % (where, what)
                name = os.path.join(folder, "in.bin")
                make_input(name, size, data)
                os.sync()
                p = run(folder, [CARVEX, "in.bin", str(maxlen)])
                out, err = p.communicate(timeout=120)
                check(p.returncode == 0 and out == b"" and err == b"",
                      "%s: status %d, stderr %r" % (label, p.returncode, err))
                held = pieces(folder)
                full, rest = divmod(size, maxlen)
                check([os.path.getsize(n) for n in held] == [maxlen] * full + ([rest] if rest else []),
                      "%s: piece sizes %s" % (label, [os.path.getsize(n) for n in held]))
                joined = subprocess.run("cat in.?? | cmp - in.bin", shell=True, cwd=folder,
                                        capture_output=True)
                check(joined.returncode == 0, "%s: the join is the input: %s" % (
                    label, joined.stdout.decode().strip()))
                input_blocks = os.stat(name).st_blocks
                blocks = sum(os.stat(n).st_blocks for n in held)
                allowed = input_blocks + len(held) * block // 512
                check(blocks <= allowed, "%s: the pieces take %d blocks of 512, the input %d" % (
                    label, blocks, input_blocks))
                for number, piece in enumerate(held):
                    start, end = number * maxlen, (number + 1) * maxlen
                    if not any(o < end and start < o + n for o, n in data):
                        check(os.stat(piece).st_blocks == 0 and data_extents(piece) == [],
                              "%s: %s takes no block" % (label, os.path.basename(piece)))
                for path in held + [name]:
                    os.unlink(path)
        finally:
            shutil.rmtree(folder)


def break_request():
    """A 64 GiB input of 1000-byte marks, one every GiB, and holes between,
    at pieces of 2147483647 (32 pieces), each ftruncate held 0.1 s: SIGINT
    once the third piece exists ends the run by the signal long before the
    last piece, every piece but the last full, the last one as long as the
    bytes taken, and the pieces' bytes the input's."""
    strace = shutil.which("strace")
    if not strace:
        skip("no strace to hold the calls that pass a hole")
    maxlen, size = 2147483647, 64 << 30
    marks = [(k * (1 << 30) + 12345, 1000) for k in range(64)]
    for where, folder in places():
        try:
            name = os.path.join(folder, "in.bin")
            make_input(name, size, marks)
            p = run(folder, [strace, "-qq", "-o", "/dev/null", "-e", "trace=ftruncate",
                             "-e", "inject=ftruncate:delay_exit=100000", CARVEX, "in.bin", str(maxlen)])
            third = os.path.join(folder, "in.ac")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and p.poll() is None and not os.path.exists(third):
                time.sleep(0.002)
            # strace's child is carvex.
            with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                os.kill(int(f.read().split()[0]), signal.SIGINT)
            try:
                _, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                check(False, "%s: SIGINT was not honoured within 60 s" % where)
                continue
            check(p.returncode == -signal.SIGINT and err == b"",
                  "%s: ended by SIGINT: status %d, stderr %r" % (where, p.returncode, err))
            held = pieces(folder)
            sizes = [os.path.getsize(n) for n in held]
            print("%s: %d pieces at the break, %d bytes" % (where, len(held), sum(sizes)))
            check(3 <= len(held) <= 5, "%s: %d pieces" % (where, len(held)))
            check(all(s == maxlen for s in sizes[:-1]) and 0 < sizes[-1] <= maxlen,
                  "%s: piece sizes %s" % (where, sizes))
            # Every byte of the pieces against the input: the marks, and
            # zeros elsewhere, which neither file holds as data.
            with open(name, "rb") as source:
                for number, piece in enumerate(held):
                    start = number * maxlen
                    extents = data_extents(piece) + [
                        (o - start, o - start + n) for o, n in marks
                        if start <= o and o + n <= start + sizes[number]]
                    with open(piece, "rb") as f:
                        for begin, end in extents:
                            f.seek(begin)
                            source.seek(start + begin)
                            check(f.read(end - begin) == source.read(end - begin),
                                  "%s: %s holds the input's bytes at %d" % (
                                      where, os.path.basename(piece), begin))
                    # A mark's block of the input lies across two of the
                    # piece's, which begins where no block does.
                    held_marks = len([o for o, _ in marks if start <= o < start + maxlen])
                    check(os.stat(piece).st_blocks * 512 <= held_marks * 2 * 4096,
                          "%s: %s takes %d blocks of 512 for %d marks" % (
                              where, os.path.basename(piece), os.stat(piece).st_blocks, held_marks))
        finally:
            shutil.rmtree(folder)


TESTS = {"layouts": layouts, "break": break_request}

if __name__ == "__main__":
    TESTS[sys.argv[2]]()
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")
