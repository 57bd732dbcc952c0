#!/usr/bin/env python3
"""A sparse input on Linux: each piece gets a hole where the input has one
and keeps its full length, on the disk of the build folder and on tmpfs.

Usage: sparse_test.py CARVEX layouts|faults|break|cut

  layouts  inputs that begin with, end with and are all a hole, a hole
           across a piece's end, a hole longer than a transfer: the pieces
           join to the input (cmp), and take no more blocks than the input
           plus one a piece (a block of data cut in two)
  faults   a piece that takes no hole (a FIFO, a file-size limit met in a
           hole): the zeros go as data, and a failure shows as with them
  break    SIGINT during a hole of many pieces: the run ends by the signal
           within a piece, and the pieces hold every byte taken
  cut      the input cut short during a hole: the changed-input error

  In the last two, strace holds each ftruncate (the call that passes a
  hole) for a while, so that the request or the cut surely comes during a
  hole.

Each check is a row of the report. A test that cannot be arranged here says
why and counts as skipped (status 77); on CI (CI=true) it fails instead.
Under an emulator (CARVEX_EMULATOR) the last two are left out: strace would
hold the emulator's calls, not the program's.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

CARVEX = harness.program(sys.argv[1])
MiB = 1 << 20
report = harness.Reporter()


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
                data_at = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:  # ENXIO: a hole up to the end
                break
            at = os.lseek(fd, data_at, os.SEEK_HOLE)
            found.append((data_at, at))
    finally:
        os.close(fd)
    return found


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
    for where, place in report.places("sparse"):
        with place as folder:
            block = os.statvfs(folder).f_bsize
            for what, size, data, maxlen in rows:
                label = "%s, %s" % (where, what)
                name = os.path.join(folder, "in.bin")
                make_input(name, size, data)
                os.sync()
                p = harness.start([*CARVEX, "in.bin", str(maxlen)], folder, env=harness.QUIET_LEAKS)
                out, err = p.communicate(timeout=120)
                report.expect("%s: status %d, stderr %r" % (label, p.returncode, err),
                              p.returncode == 0 and out == b"" and err == b"")
                held = pieces(folder)
                full, rest = divmod(size, maxlen)
                report.expect("%s: piece sizes %s" % (label, [os.path.getsize(n) for n in held]),
                              [os.path.getsize(n) for n in held] == [maxlen] * full + ([rest] if rest else []))
                joined = subprocess.run("cat in.?? | cmp - in.bin", shell=True, cwd=folder,
                                        capture_output=True)
                report.expect("%s: the join is the input: %s" % (
                    label, joined.stdout.decode().strip()),
                              joined.returncode == 0)
                input_blocks = os.stat(name).st_blocks
                blocks = sum(os.stat(n).st_blocks for n in held)
                allowed = input_blocks + len(held) * block // 512
                report.expect("%s: the pieces take %d blocks of 512, the input %d" % (
                    label, blocks, input_blocks),
                              blocks <= allowed)
                for number, piece in enumerate(held):
                    first, end = number * maxlen, (number + 1) * maxlen
                    if not any(o < end and first < o + n for o, n in data):
                        report.expect("%s: %s takes no block" % (label, os.path.basename(piece)),
                                      os.stat(piece).st_blocks == 0 and data_extents(piece) == [])
                for path in held + [name]:
                    os.unlink(path)


def faults():
    """A piece that takes no hole gets the zeros as data, and fails as it
    would with them: a FIFO piece (the rest goes through the block), and a
    file-size limit (ulimit -f) met in a hole (the piece holds exactly the
    limit, "Error: write failed. Disk full?")."""
    for where, place in report.places("sparse"):
        with place as folder:
            name = os.path.join(folder, "in.bin")
            # The second piece is all a hole.
            make_input(name, 3000000, [(0, 1000), (2500000, 1000)])
            with open(name, "rb") as f:
                data = f.read()
            fifo = os.path.join(folder, "in.ab")
            os.mkfifo(fifo)
            through = []
            reader = threading.Thread(target=lambda: through.append(open(fifo, "rb").read()))
            reader.start()
            p = harness.start([*CARVEX, "in.bin", "1000000"], folder, env=harness.QUIET_LEAKS)
            _, err = p.communicate(timeout=60)
            reader.join(60)
            report.expect("%s, FIFO piece: status %d, stderr %r" % (
                where, p.returncode, err),
                          p.returncode == 0 and err == b"")
            with open(os.path.join(folder, "in.aa"), "rb") as a, open(os.path.join(folder, "in.ac"), "rb") as c:
                report.expect("%s, FIFO piece: the pieces are the input" % where,
                              a.read() + b"".join(through) + c.read() == data)
            for n in pieces(folder):
                os.unlink(n)

            if not shutil.which("prlimit"):
                print("note: no prlimit, the file-size limit was not tried")
                continue
            limit = 1500000
            p = harness.start(["prlimit", "--fsize=%d" % limit, *CARVEX, "in.bin", "2000000"], folder,
                              env=harness.QUIET_LEAKS)
            _, err = p.communicate(timeout=60)
            report.expect("%s, file-size limit: status %d, stderr %r" % (where, p.returncode, err),
                          p.returncode == 1 and err == b"Error: write failed. Disk full?")
            held = pieces(folder)
            report.expect("%s, file-size limit: pieces %s" % (
                where, [os.path.getsize(n) for n in held]),
                          [os.path.getsize(n) for n in held] == [limit])
            with open(held[0], "rb") as f:
                report.expect("%s, file-size limit: the piece is the input's start" % where,
                              f.read() == data[:limit])


MAXLEN = 2147483647
HUGE = 64 << 30
# 1000-byte marks, one every GiB, in a 64 GiB input: 32 pieces, each a few
# holes and two marks.
MARKS = [(k * (1 << 30) + 12345, 1000) for k in range(64)]


def held_run(folder):
    """carvex on the 64 GiB input in.bin, each ftruncate (the call that
    passes a hole) held 0.2 s by strace, once its second piece exists: the
    strace process and carvex's id. A piece takes three holes, so the run
    is at most in the fourth piece for a second after."""
    strace = harness.strace_or_skip()
    held = harness.strace_set("ftruncate")
    p = harness.start([strace, "-qq", "-o", "/dev/null", "-e", "trace=" + held,
                       "-e", f"inject={held}:delay_exit=200000", *CARVEX, "in.bin", str(MAXLEN)],
                      folder, env=harness.QUIET_LEAKS)
    second = os.path.join(folder, "in.ab")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and p.poll() is None and not os.path.exists(second):
        time.sleep(0.002)
    with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
        return p, int(f.read().split()[0])


def ended(where, p):
    """The run's status and standard error, or None when it went on."""
    try:
        _, err = p.communicate(timeout=60)
        return p.returncode, err
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        report.expect("%s: the run did not end within 60 s" % where, False)
        return None


def check_marks(where, held, sizes, source):
    """Every byte of the pieces against the input (read from `source`): the
    data that either file holds, and zeros elsewhere; each piece takes at
    most two blocks a mark (a mark's block of the input lies across two of
    the piece's, which begins where no block does)."""
    for number, piece in enumerate(held):
        first = number * MAXLEN
        extents = data_extents(piece) + [
            (o - first, o - first + n) for o, n in MARKS
            if first <= o and o + n <= first + sizes[number]]
        with open(piece, "rb") as f:
            for begin, end in extents:
                f.seek(begin)
                source.seek(first + begin)
                report.expect("%s: %s holds the input's bytes at %d" % (where, os.path.basename(piece), begin),
                              f.read(end - begin) == source.read(end - begin))
        marks = len([o for o, _ in MARKS if first <= o < first + MAXLEN])
        report.expect("%s: %s takes %d blocks of 512 for %d marks" % (
                  where, os.path.basename(piece), os.stat(piece).st_blocks, marks),
                      os.stat(piece).st_blocks * 512 <= marks * 2 * 4096)


def break_request():
    """SIGINT once the second of 32 pieces exists, while the run passes the
    holes of a 64 GiB input: the run ends by the signal within a piece, every
    piece but the last full, the last as long as the bytes taken, and the
    pieces' bytes the input's."""
    for where, place in report.places("sparse"):
        with place as folder:
            make_input(os.path.join(folder, "in.bin"), HUGE, MARKS)
            p, carvex = held_run(folder)
            os.kill(carvex, signal.SIGINT)
            status = ended(where, p)
            if status is None:
                continue
            report.expect("%s: ended by SIGINT: %s" % (where, status),
                          status == (-signal.SIGINT, b""))
            held = pieces(folder)
            sizes = [os.path.getsize(n) for n in held]
            print("%s: %d pieces at the break, %d bytes" % (where, len(held), sum(sizes)))
            report.expect("%s: %d pieces" % (where, len(held)), 2 <= len(held) <= 4)
            report.expect("%s: piece sizes %s" % (where, sizes),
                          all(s == MAXLEN for s in sizes[:-1]) and 0 < sizes[-1] <= MAXLEN)
            with open(os.path.join(folder, "in.bin"), "rb") as source:
                check_marks(where, held, sizes, source)


def cut():
    """The input cut short to 1 GiB while a hole of the second piece is
    passed: the changed-input error, status 1, and the pieces hold the
    input's bytes as they were, up to before the hole."""
    for where, place in report.places("sparse"):
        with place as folder:
            name = os.path.join(folder, "in.bin")
            make_input(name + ".was", HUGE, MARKS)  # kept as it was
            subprocess.run(["cp", "--sparse=always", name + ".was", name], check=True)
            p, _ = held_run(folder)
            os.truncate(name, 1 << 30)
            status = ended(where, p)
            if status is None:
                continue
            report.expect("%s: the changed-input error: %s" % (where, status),
                          status == (1, b"Error: 'in.bin' changed while it was being split"))
            held = pieces(folder)
            sizes = [os.path.getsize(n) for n in held]
            print("%s: %d pieces at the cut, %d bytes" % (where, len(held), sum(sizes)))
            # The first piece full; a later one cut back to what it held
            # before the hole, and removed when that was nothing.
            report.expect("%s: piece sizes %s" % (where, sizes),
                          1 <= len(held) <= 4 and sizes[0] == MAXLEN and
                  all(s == MAXLEN for s in sizes[:-1]) and (len(held) == 1 or sizes[-1] < MAXLEN))
            with open(name + ".was", "rb") as source:
                check_marks(where, held, sizes, source)


TESTS = {"layouts": layouts, "faults": faults, "break": break_request, "cut": cut}

if __name__ == "__main__":
    report.attempt(sys.argv[2], TESTS[sys.argv[2]])
    sys.exit(report.close())
