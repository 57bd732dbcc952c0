#!/usr/bin/env python3
"""Each piece on its own, and the input's size against what it holds, on
Linux, on the real program.

Usage: pieces_test.py CARVEX refusing|extents|size

  refusing  a piece that takes no transfer (a FIFO, a device) moves its own
            bytes through the block; the pieces after it take transfers again and
            keep the input's holes; a piece name that leads to the pipe
            through which the transfers go is refused
  extents   a sparse input of many short extents, at piece lengths that cut
            its blocks and that keep them whole: the join is the input, and
            the pieces take no more blocks than the input plus one a piece
  size      a size smaller than the bytes taken is a cut only when the input
            no longer holds them: an input cut short and grown back while
            strace holds the look at its size is split whole, and so is a
            FUSE file with direct I/O that gives more bytes than its size
            says (or fewer); data written at the end of a sparse input while
            the look for its next data is held is taken as data, not as a
            hole

Each check is a row of the report (tests/harness.py): status 0 passed, 1
failed, 77 skipped (could not be arranged here).
"""

import os
import random
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuse_file  # noqa: E402
import harness  # noqa: E402

CARVEX = os.path.abspath(sys.argv[1])
MiB = 1 << 20
STRACE = shutil.which("strace")
report = harness.Reporter()
# The names of an fstat and an lseek of the program's own, whatever the
# processor and C library (a 32-bit one calls fstat64 or statx, and _llseek).
FSTAT = "fstat,fstat64,newfstatat,statx"
LSEEK = "lseek,_llseek"


def make_sparse(path, size, extents, seed=5):
    """A file of `size` bytes holding random bytes at each (offset, length)
    of `extents`, holes elsewhere; its bytes."""
    rng = random.Random(seed)
    data = bytearray(size)
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, length in extents:
            chunk = rng.randbytes(length)
            f.seek(offset)
            f.write(chunk)
            data[offset:offset + length] = chunk
    os.sync()
    return bytes(data)


def piece_paths(folder, base="in"):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if n.startswith(base + ".") and len(n) == len(base) + 3)


def blocks(path):
    return os.stat(path).st_blocks


def carvex(folder, args, prefix=()):
    return harness.start([*prefix, *harness.program(CARVEX), *args], folder,
                         env=harness.QUIET_LEAKS)


def ended(p, timeout=120):
    """The run's status (None when it had to be killed) and all it wrote."""
    ran = harness.finish(p, timeout)
    if ran.timed_out:
        return None, b"still running after %d s" % timeout
    return ran.status, ran.out + ran.err


def refusing():
    """Six pieces of a sparse input, each a hole but for 4 KiB of data at its
    start; the second piece is a FIFO that a reader drains, or a link to
    /dev/null. That piece gets its bytes through the block, and every piece
    after it is a regular file that holds its part of the input and takes
    8 KiB at most (the input's data and a block cut in two)."""
    maxlen = 4 * MiB
    for where, place in report.places("pieces"):
        with place as folder:
            name = os.path.join(folder, "in.bin")
            data = make_sparse(name, 6 * maxlen, [(k * maxlen, 4096) for k in range(6)])
            second = os.path.join(folder, "in.ab")
            for kind in ("a FIFO", "a link to /dev/null"):
                what = "%s, the second piece %s" % (where, kind)
                through = []
                if kind == "a FIFO":
                    os.mkfifo(second)
                    reader = threading.Thread(
                        target=lambda: through.append(open(second, "rb").read()))
                    reader.start()
                else:
                    os.symlink("/dev/null", second)
                status, said = ended(carvex(folder, ["in.bin", str(maxlen)]))
                if kind == "a FIFO":
                    reader.join(60)
                problems = [] if (status, said) == (0, b"") else ["status %s: %r" % (status, said)]
                if kind == "a FIFO" and b"".join(through) != data[maxlen:2 * maxlen]:
                    problems.append("the FIFO got %d bytes" % len(b"".join(through)))
                held = [p for p in piece_paths(folder) if p != second]
                for number, path in zip((0, 2, 3, 4, 5), held):
                    with open(path, "rb") as f:
                        if f.read() != data[number * maxlen:(number + 1) * maxlen]:
                            problems.append("%s is not its part of the input" % path[-5:])
                if len(held) != 5:
                    problems.append("%d regular pieces" % len(held))
                fat = [(p[-5:], blocks(p)) for p in held if blocks(p) * 512 > 8192]
                if fat:
                    problems.append("blocks of 512 that pieces take: %s" % fat)
                report.result(what, problems)
                for path in piece_paths(folder):
                    os.unlink(path)


def own_pipe():
    """Pieces of 200000 bytes go through the program's own pipe; the second
    piece's name is a link to /proc/self/fd/N, for each N that the program
    may hold (the input, the pipe's two ends, nothing). No run may end with
    status 0 unless every regular piece holds its part of the input; a run
    refused leaves the first piece whole, if it made it."""
    maxlen = 200000
    data = random.Random(17).randbytes(5 * maxlen)
    for where, place in report.places("pieces"):
        with place as folder:
            with open(os.path.join(folder, "in.bin"), "wb") as f:
                f.write(data)
            second = os.path.join(folder, "in.ab")
            problems = []
            for number in range(3, 10):
                os.symlink("/proc/self/fd/%d" % number, second)
                status, said = ended(carvex(folder, ["in.bin", str(maxlen)]))
                held = {p[-2:]: open(p, "rb").read() for p in piece_paths(folder) if p != second}
                wrong = [name for name, got in held.items()
                         if got != data[((ord(name[0]) - 97) * 26 + ord(name[1]) - 97) * maxlen:][:maxlen]]
                if status == 0 and wrong:
                    problems.append("fd %d: status 0, and %s hold other bytes" % (number, wrong))
                if status != 0 and held.get("aa", data[:maxlen]) != data[:maxlen]:
                    problems.append("fd %d: status %s (%r), in.aa not whole" % (
                        number, status, said))
                for path in piece_paths(folder):
                    os.unlink(path)
            report.result("%s, the second piece a link to the program's own files" % where,
                          problems)


def extents():
    """80 extents of 4 KiB with holes of 4 KiB between them, then 40 of
    12 KiB with holes of 20 KiB, and a hole at the end; split at lengths
    that cut the input's blocks (every hole of a piece then lies across its
    blocks) and that keep them whole."""
    layout = [(k * 8192, 4096) for k in range(80)] + \
             [(655360 + k * 32768, 12288) for k in range(40)]
    size = 655360 + 40 * 32768 + 100000
    for where, place in report.places("pieces"):
        with place as folder:
            name = os.path.join(folder, "in.bin")
            data = make_sparse(name, size, layout)
            block = os.statvfs(folder).f_bsize
            for maxlen in (100000, 65536, 1455360):
                what = "%s, maxlen %d" % (where, maxlen)
                status, said = ended(carvex(folder, ["in.bin", str(maxlen)]))
                problems = [] if (status, said) == (0, b"") else ["status %s: %r" % (status, said)]
                held = piece_paths(folder)
                joined = b"".join(open(p, "rb").read() for p in held)
                if joined != data:
                    problems.append("the pieces are not the input (%d bytes)" % len(joined))
                if [os.path.getsize(p) for p in held[:-1]] != [maxlen] * (len(held) - 1):
                    problems.append("piece sizes %s" % [os.path.getsize(p) for p in held])
                os.sync()
                taken = sum(blocks(p) for p in held)
                allowed = blocks(name) + len(held) * block // 512
                if maxlen % block == 0 and taken > allowed:
                    problems.append("the pieces take %d blocks of 512, the input %d" % (
                        taken, blocks(name)))
                report.result(what, problems)
                for path in held:
                    os.unlink(path)


def need_strace():
    harness.native_only("the program's calls are held by strace")
    if not STRACE:
        raise harness.Skip("no strace to hold the program's calls")


def grown_back(folder):
    """An input of 300000 bytes at pieces of 60000 (each one copy_file_range
    followed by an fstat of the input), each of those calls held 0.3 s: once
    the first piece has taken its bytes, the input is cut to 1000 bytes
    within the held copy and rewritten as it was within the held fstat that
    follows; the run sees a size smaller than the bytes taken, and the input
    holding them all."""
    data = random.Random(9).randbytes(300000)
    name = os.path.join(folder, "in.bin")
    with open(name, "wb") as f:
        f.write(data)
    p = carvex(folder, ["in.bin", "60000"], prefix=[
        STRACE, "-qq", "-o", "/dev/null", "-e", "trace=copy_file_range,%s" % FSTAT,
        "-e", "inject=copy_file_range:delay_exit=300000",
        "-e", "inject=%s:delay_exit=300000" % FSTAT])
    first = os.path.join(folder, "in.aa")
    harness.wait_until(lambda: os.path.exists(first) and os.path.getsize(first) > 0, 30)
    with open(name, "r+b") as f:
        f.truncate(1000)
        time.sleep(0.45)
        f.seek(1000)
        f.write(data[1000:])
    status, said = ended(p)
    problems = [] if (status, said) == (0, b"") else ["status %s: %r" % (status, said)]
    joined = b"".join(open(path, "rb").read() for path in piece_paths(folder))
    if joined != data:
        problems.append("the pieces hold %d bytes, the input %d" % (len(joined), len(data)))
    return problems


def written_at_end(folder):
    """A sparse input, a hole of 64 KiB then 4 KiB of data; each lseek held
    0.2 s. Once the piece holds the data, 100000 bytes are appended: they
    land while the look for data after it (none, the end) is held, and the
    piece must hold them, not zeros."""
    name = os.path.join(folder, "in.bin")
    data = make_sparse(name, 69632, [(65536, 4096)])
    more = random.Random(11).randbytes(100000)
    p = carvex(folder, ["in.bin", "1000000"], prefix=[
        STRACE, "-qq", "-o", "/dev/null", "-e", "trace=%s" % LSEEK,
        "-e", "inject=%s:delay_exit=200000" % LSEEK])
    piece = os.path.join(folder, "in.aa")
    harness.wait_until(lambda: os.path.exists(piece) and os.path.getsize(piece) >= 69632, 30)
    with open(name, "ab") as f:
        f.write(more)
    status, said = ended(p)
    problems = [] if (status, said) == (0, b"") else ["status %s: %r" % (status, said)]
    with open(piece, "rb") as f:
        held = f.read()
    if held != data + more:
        zeros = len(held) - len(held.rstrip(b"\0"))
        problems.append("the piece holds %d bytes (%d zeros at its end), the input %d" % (
            len(held), zeros, len(data + more)))
    return problems


def through_fuse(folder, data, said, maxlen):
    """A FUSE file with direct I/O whose size says `said` bytes and whose
    reads give `data`, reached through a link in the pieces' folder: split
    whole, status 0."""
    with fuse_file.FuseFile(folder, data, said) as path:
        os.symlink(path, os.path.join(folder, "in.bin"))
        status, said_ = ended(carvex(folder, ["in.bin", str(maxlen)]), 60)
        problems = [] if (status, said_) == (0, b"") else ["status %s: %r" % (status, said_)]
        held = piece_paths(folder)
        joined = b"".join(open(p, "rb").read() for p in held)
        if joined != data:
            problems.append("the pieces hold %d bytes, the input %d" % (len(joined), len(data)))
        if [os.path.getsize(p) for p in held[:-1]] != [maxlen] * (len(held) - 1):
            problems.append("piece sizes %s" % [os.path.getsize(p) for p in held])
        os.unlink(os.path.join(folder, "in.bin"))
    return problems


def size():
    data = random.Random(13).randbytes(300000)
    rows = [
        ("an input cut and grown back while its size is looked at: split whole",
         lambda folder: (need_strace(), grown_back(folder))[1]),
        ("data written at the end of a sparse input while its next data is looked for: "
         "taken as data", lambda folder: (need_strace(), written_at_end(folder))[1]),
        ("a FUSE file that says 100000 bytes and gives 300000, at 100000: split whole",
         lambda folder: through_fuse(folder, data, 100000, 100000)),
        ("a FUSE file that says 100000 bytes and gives 300000, at 60000: split whole",
         lambda folder: through_fuse(folder, data, 100000, 60000)),
        ("a FUSE file that says 300000 bytes and gives 100000: split whole",
         lambda folder: through_fuse(folder, data[:100000], 300000, 60000)),
    ]
    for what, attempt in rows:
        with report.folder(os.getcwd(), "pieces-") as folder:
            report.row(what, lambda: attempt(folder))


TESTS = {"refusing": lambda: (refusing(), own_pipe()), "extents": extents, "size": size}

if __name__ == "__main__":
    TESTS[sys.argv[2]]()
    sys.exit(report.close())
