#!/usr/bin/env python3
"""The ways bytes go from the input to a piece on Linux, each on the real
program: spliced through a pipe of its own (the long rest of a piece),
copy_file_range (a rest of at most 64 KiB), and the block of the split loop
(an input that may block, or a system that refuses both). strace shows which
calls moved the bytes; without strace those checks are skipped, not the runs.

Usage: transfer_test.py CARVEX fast_path|fallbacks|disk_full|file_size_limit|break|calls_per_piece

Each check is a row of the report. A test that cannot be arranged here says
why and counts as skipped (status 77); on CI (CI=true) it fails instead.
"""

import contextlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

CARVEX = os.path.abspath(sys.argv[1])
DEFAULT = 1455360
BLOCK = 16384
STRACE = shutil.which("strace")
report = harness.Reporter()


def check(condition, what):
    report.result(what, [] if condition else ["not so"])


def skip(reason):
    raise harness.Skip(reason)


# Bytes that differ from one place to the next, so that a byte lost, doubled
# or moved shows.
DATA = random.Random(7).randbytes(3 * DEFAULT + 12345)


def piece_names(folder, base="in"):
    return sorted(n for n in os.listdir(folder) if re.fullmatch(re.escape(base) + r"\.[a-z]{2}", n))


def pieces_of(folder, base="in"):
    held = []
    for name in piece_names(folder, base):
        with open(os.path.join(folder, name), "rb") as f:
            held.append(f.read())
    return held


def expected_sizes(size, maxlen):
    full, rest = divmod(size, maxlen)
    return [maxlen] * full + ([rest] if rest else [])


# read(3, ..., 16384), copy_file_range(3, NULL, 4, NULL, 3616, 0),
# splice(3, NULL, 6, NULL, 1048576, 0), sendfile(4, 3, NULL, 65536); then
# " = 16384", or " = -1 ENOSPC (No space left on device)".
CALL = re.compile(r"(read)\((\d+), .*, (\d+)\)"
                  r"|(copy_file_range|splice)\((\d+), \w+, \d+, \w+, (\d+), \w+\)"
                  r"|(sendfile)\(\d+, (\d+), \w+, (\d+)\)")
RESULT = re.compile(r" += (-?\d+)(?: (E\w+))?")


class Calls:
    """What strace saw the program do once its input was open: each call as
    (first descriptor, bytes asked, result, errno name or None), by name."""

    def __init__(self, log, input_name):
        self.by_name = {}
        self.input = None
        for line in log.splitlines():
            m = re.match(r'openat\(AT_FDCWD, "([^"]*)", O_RDONLY\|O_CLOEXEC\) = (\d+)', line)
            if m and m.group(1) == input_name and self.input is None:
                self.input = int(m.group(2))
                continue
            m = CALL.match(line)
            if self.input is None or not m:
                continue
            name, fd, asked = [g for g in m.groups() if g is not None]
            r = RESULT.match(line, m.end())
            self.by_name.setdefault(name, []).append(
                (int(fd), int(asked), int(r.group(1)), r.group(2)))

    def count(self, name, from_input=True):
        return len([c for c in self.by_name.get(name, []) if c[0] == self.input or not from_input])

    def moved(self, name):
        """Bytes that calls of this name took from the input."""
        return sum(c[2] for c in self.by_name.get(name, []) if c[0] == self.input and c[2] > 0)

    def asked(self, name):
        return [c[1] for c in self.by_name.get(name, [])]

    def errors(self, name):
        """The errors of every call of this name, on either side."""
        return [c[3] for c in self.by_name.get(name, []) if c[2] < 0]


def run(folder, args, traced=False, limit_size=None):
    """Runs carvex in `folder`; returns (status, stderr, Calls or None)."""
    command = [CARVEX] + args
    if limit_size is not None:
        command = ["prlimit", "--fsize=%d" % limit_size] + command
    log = None
    if traced and STRACE:
        log = os.path.join(tempfile.gettempdir(), "carvex-strace-%d.log" % os.getpid())
        command = [STRACE, "-qq", "-o", log, "-e",
                   "trace=openat,read,copy_file_range,splice,sendfile"] + command
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    p = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env)
    check(p.stdout == b"", "%s: nothing on standard output" % args)
    calls = None
    if log:
        with open(log) as f:
            calls = Calls(f.read(), args[0])
        os.unlink(log)
    return p.returncode, p.stderr.decode(errors="replace"), calls


def split_and_check(what, folder, data, maxlen, input_name="in.bin"):
    """Splits, checks the pieces byte for byte, returns what strace saw."""
    args = [input_name] + ([] if maxlen == DEFAULT else [str(maxlen)])
    status, error, calls = run(folder, args, traced=True)
    check(status == 0 and error == "", "%s: status %d, stderr %r" % (what, status, error))
    held = pieces_of(folder)
    check([len(p) for p in held] == expected_sizes(len(data), maxlen), "%s: piece sizes" % what)
    check(b"".join(held) == data, "%s: the pieces are the input" % what)
    for name in piece_names(folder):
        os.unlink(os.path.join(folder, name))
    return calls, len(held)


def disk_folder():
    return tempfile.mkdtemp(prefix="transfer-", dir=os.getcwd())


def shm_folder():
    if not os.path.isdir("/dev/shm") or os.statvfs("/dev/shm").f_bavail * 4096 < 64 << 20:
        return None
    return tempfile.mkdtemp(prefix="carvex-transfer-", dir="/dev/shm")


def fast_path():
    """Regular file to a piece on the same file system: the kernel moves
    every byte, each piece made once the input shows a byte for it."""
    folders = [("disk", disk_folder())]
    shm = shm_folder()
    if shm:
        folders.append(("tmpfs", shm))
    # (maxlen, input size, the call expected to move each piece)
    rows = [
        (DEFAULT, len(DATA), "splice"),                   # over 64 KiB: through the pipe
        (20000, 50 * 20000 - 7, "copy_file_range"),       # up to 64 KiB: one call
        (BLOCK + 1, 5 * (BLOCK + 1), "copy_file_range"),  # a block and a byte
        (200000, 1000000 + 1, "splice"),
    ]
    try:
        for where, folder in folders:
            for maxlen, size, way in rows:
                what = "%s, maxlen %d" % (where, maxlen)
                data = DATA[:size]
                with open(os.path.join(folder, "in.bin"), "wb") as f:
                    f.write(data)
                calls, pieces = split_and_check(what, folder, data, maxlen)
                if calls:
                    # The one read of the input is the one that finds its end.
                    check(calls.count("read") == 1,
                          "%s: %d reads of the input for %d pieces" % (what, calls.count("read"), pieces))
                    check(calls.moved(way) == size - calls.moved("read"),
                          "%s: %s moved every byte not read" % (what, way))
                    for name in ("copy_file_range", "splice"):
                        check(calls.errors(name) == [], "%s: %s never failed" % (what, name))
                    check(max(calls.asked(way), default=0) <= 1 << 20, "%s: transfers of at most 1 MiB" % what)
    finally:
        for _, folder in folders:
            shutil.rmtree(folder)


def fallbacks():
    """An input that may block goes through the block alone; an input on
    another file system than its pieces goes through the pipe (short rests
    after copy_file_range refused)."""
    disk = disk_folder()
    shm = shm_folder()
    data = DATA[: DEFAULT + 40000]
    try:
        for maxlen in (DEFAULT, 20000):
            # A pipe, under a name of the folder.
            folder = disk
            os.symlink("/proc/self/fd/0", os.path.join(folder, "in.bin"))
            args = ["in.bin"] + ([] if maxlen == DEFAULT else [str(maxlen)])
            command = ([STRACE, "-qq", "-o", "strace.log", "-e",
                        "trace=read,copy_file_range,splice,sendfile"] if STRACE else []) + [CARVEX] + args
            p = subprocess.run(command, cwd=folder, input=data, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            what = "pipe, maxlen %d" % maxlen
            check(p.returncode == 0 and p.stderr == b"", "%s: status %d %r" % (what, p.returncode, p.stderr))
            check(b"".join(pieces_of(folder)) == data, "%s: the pieces are the input" % what)
            if STRACE:
                with open(os.path.join(folder, "strace.log")) as f:
                    log = f.read()
                check(not re.search(r"^(copy_file_range|splice|sendfile)\(", log, re.M),
                      "%s: no transfer was tried" % what)
                os.unlink(os.path.join(folder, "strace.log"))
            for name in piece_names(folder) + ["in.bin"]:
                os.unlink(os.path.join(folder, name))

            # A FIFO.
            os.mkfifo(os.path.join(folder, "in.bin"))
            writer = harness.Feeder(os.path.join(folder, "in.bin"), [(data, 0)])
            what = "FIFO, maxlen %d" % maxlen
            calls, _ = split_and_check(what, folder, data, maxlen)
            writer.finish()
            if calls:
                check(sum(calls.count(n, from_input=False) for n in ("copy_file_range", "splice", "sendfile")) == 0,
                      "%s: no transfer was tried" % what)
            os.unlink(os.path.join(folder, "in.bin"))

        if not shm:
            print("note: no /dev/shm, the rows across file systems were not run")
            return
        # Across file systems, each way round: the input is reached through a
        # link in the folder of the pieces.
        for pieces_at, input_at in ((disk, shm), (shm, disk)):
            with open(os.path.join(input_at, "data.bin"), "wb") as f:
                f.write(data)
            os.symlink(os.path.join(input_at, "data.bin"), os.path.join(pieces_at, "in.bin"))
            for maxlen in (DEFAULT, 20000):
                what = "input on %s, pieces on %s, maxlen %d" % (
                    "tmpfs" if input_at == shm else "disk", "tmpfs" if pieces_at == shm else "disk", maxlen)
                calls, _ = split_and_check(what, pieces_at, data, maxlen)
                if calls:
                    if maxlen == 20000:
                        check(calls.errors("copy_file_range") == ["EXDEV"],
                              "%s: copy_file_range refused once: %s" % (what, calls.errors("copy_file_range")))
                    check(calls.moved("splice") == len(data) - calls.moved("read"),
                          "%s: the pipe moved every byte not read" % what)
            os.unlink(os.path.join(pieces_at, "in.bin"))
            os.unlink(os.path.join(input_at, "data.bin"))
    finally:
        shutil.rmtree(disk)
        if shm:
            shutil.rmtree(shm)


@contextlib.contextmanager
def small_disk(size):
    """A tmpfs of `size` bytes, mounted for one run."""
    path = tempfile.mkdtemp(prefix="carvex-small-")
    try:
        with harness.tmpfs(path, size):
            yield path
    finally:
        os.rmdir(path)


def disk_full():
    """The disk fills in the middle of a transfer: "Error: write failed. Disk
    full?", status 1, and the pieces hold exactly what the block alone would
    have left on the same disk: every byte that the disk took, and nothing
    that it did not."""
    harness.need_root("mounting a small tmpfs")
    outside = disk_folder()
    try:
        # (what, maxlen, input on the small disk too, the call that fails)
        rows = [
            ("splice, input on another disk", DEFAULT, False, "splice"),
            ("copy_file_range, input on the same disk", 50000, True, "copy_file_range"),
        ]
        for what, maxlen, input_inside, way in rows:
            data = DATA[:600000] if input_inside else DATA
            outcomes = []
            for through in ("transfer", "block"):
                with small_disk(1 << 20) as small:
                    if input_inside:
                        source = os.path.join(small, "data.bin")
                    else:
                        source = os.path.join(outside, "data.bin")
                    with open(source, "wb") as f:
                        f.write(data)
                    name = os.path.join(small, "in.bin")
                    if through == "transfer":
                        if input_inside:
                            os.rename(source, name)
                        else:
                            os.symlink(source, name)
                        writer = None
                    else:
                        os.mkfifo(name)
                        writer = harness.Feeder(name, [(data, 0)])
                    args = ["in.bin"] + ([] if maxlen == DEFAULT else [str(maxlen)])
                    status, error, calls = run(small, args, traced=through == "transfer")
                    if writer:
                        writer.finish()
                    label = "%s, through the %s" % (what, through)
                    check(status == 1 and error == "Error: write failed. Disk full?",
                          "%s: status %d, stderr %r" % (label, status, error))
                    held = pieces_of(small)
                    check(data.startswith(b"".join(held)), "%s: the pieces are the start of the input" % label)
                    check(all(len(p) == maxlen for p in held[:-1]), "%s: only the last piece is short" % label)
                    if calls:
                        check(set(calls.errors(way)) == {"ENOSPC"}, "%s: %s met the full disk: %s" % (
                            label, way, calls.errors(way)))
                    outcomes.append([len(p) for p in held])
            check(outcomes[0] == outcomes[1],
                  "%s: the same pieces as through the block: %s" % (what, outcomes))
    finally:
        shutil.rmtree(outside)


def file_size_limit():
    """A file-size limit (ulimit -f) reached in the middle of a transfer: the
    piece holds exactly the limit, "Error: write failed. Disk full?", status 1."""
    if not shutil.which("prlimit"):
        skip("no prlimit to set a file-size limit")
    folder = disk_folder()
    try:
        # (maxlen, limit, the call that meets the limit)
        rows = [(DEFAULT, 300000, "splice"), (60000, 50000, "copy_file_range")]
        for maxlen, limit, way in rows:
            what = "maxlen %d, limit %d" % (maxlen, limit)
            with open(os.path.join(folder, "in.bin"), "wb") as f:
                f.write(DATA)
            args = ["in.bin"] + ([] if maxlen == DEFAULT else [str(maxlen)])
            status, error, calls = run(folder, args, traced=True, limit_size=limit)
            check(status == 1 and error == "Error: write failed. Disk full?",
                  "%s: status %d, stderr %r" % (what, status, error))
            held = pieces_of(folder)
            check([len(p) for p in held] == [limit], "%s: one piece of exactly the limit: %s" % (
                what, [len(p) for p in held]))
            check(DATA.startswith(b"".join(held)), "%s: the piece is the start of the input" % what)
            if calls:
                check(set(calls.errors(way)) == {"EFBIG"}, "%s: %s met the limit: %s" % (
                    what, way, calls.errors(way)))
            for name in piece_names(folder) + ["in.bin"]:
                os.unlink(os.path.join(folder, name))
    finally:
        shutil.rmtree(folder)


def break_request():
    """SIGINT while the kernel fills a piece that would take seconds: the
    transfers are bounded, so the request is honoured long before the piece
    is full, and the piece holds every byte moved so far."""
    folder = disk_folder()
    try:
        maxlen = 2147483647
        name = os.path.join(folder, "in.bin")
        # Space allocated and never written: zeros that the disk is not read
        # for, yet data, not a hole, so they are moved rather than passed.
        if subprocess.run(["fallocate", "-l", str(8 << 30), name]).returncode != 0:
            skip("the disk here does not allocate space without writing it")
        p = subprocess.Popen([CARVEX, "in.bin", str(maxlen)], cwd=folder, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        piece = os.path.join(folder, "in.aa")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(piece) and os.path.getsize(piece) > BLOCK:
                break
            time.sleep(0.001)
        p.send_signal(signal.SIGINT)
        try:
            _, error = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            check(False, "SIGINT was not honoured within 20 s")
            return
        check(p.returncode == -signal.SIGINT, "ended by SIGINT: status %d" % p.returncode)
        check(error == b"", "nothing on standard error: %r" % error)
        size = os.path.getsize(piece)
        # At the kernel's speed here the piece grows by a few gigabytes a
        # second; an unbounded transfer would have filled all 2 GiB first.
        check(BLOCK < size < 1 << 30, "the piece holds %d bytes" % size)
        with open(piece, "rb") as f:
            f.seek(size - (1 << 20) if size > 1 << 20 else 0)
            check(f.read().count(0) == min(size, 1 << 20), "the piece holds the input's zeros")
    finally:
        shutil.rmtree(folder)


def calls_per_piece():
    """The system calls that each piece costs on the fast path: the input is
    seen to hold a byte for it (a one-byte read at its offset), the piece is
    created with O_EXCL and looked at through its descriptor (so that a later
    name that leads to it, however it was renamed, is refused), filled by one
    copy_file_range and closed, and the input's
    size is read once to see that it did not shrink; the names are looked at
    before the first piece through one reading of the folder. A second split
    over the pieces of the first looks each name up before the first piece,
    then opens each existing piece (the second open, not through a link),
    looks at it and empties it."""
    if not STRACE:
        skip("no strace here")
    folder = shm_folder() or disk_folder()
    count, maxlen = 200, 20000
    data = DATA[:count * maxlen]
    try:
        with open(os.path.join(folder, "in.bin"), "wb") as f:
            f.write(data)
        for round_, per_piece in (("a fresh split", 6), ("a split over its pieces", 9)):
            log = os.path.join(folder, "strace.log")
            p = subprocess.run([STRACE, "-qq", "-o", log, CARVEX, "in.bin", str(maxlen)],
                               cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                               env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            with open(log) as f:
                lines = f.read().splitlines()
            os.unlink(log)
            check(p.returncode == 0 and p.stderr == b"", "%s: status %d" % (round_, p.returncode))
            check(b"".join(pieces_of(folder)) == data, "%s: the pieces are the input" % round_)
            start = next(i for i, line in enumerate(lines)
                         if line.startswith("openat(") and '"in.bin"' in line)
            calls = [re.match(r"(\w+)\(", line).group(1) for line in lines[start + 1:]
                     if re.match(r"\w+\(", line)]
            names = {name: calls.count(name) for name in set(calls)}
            made_new = sum(1 for line in lines if "O_EXCL" in line and "= -1" not in line)
            print("%s: %d calls for %d pieces: %s" % (round_, len(calls), count, sorted(names.items())))
            check(len(calls) <= per_piece * count + 48,  # and the start's own
                  "%s: %d calls, more than %d a piece" % (round_, len(calls), per_piece))
            check(names.get("copy_file_range") == count,
                  "%s: one copy_file_range a piece" % round_)
            check(names.get("fcntl", 0) <= 2, "%s: no fcntl for a piece" % round_)
            check(made_new == (count if round_ == "a fresh split" else 0),
                  "%s: %d pieces made new" % (round_, made_new))
            if round_ != "a fresh split":
                check(names.get("ftruncate") == count, "%s: each piece emptied" % round_)
    finally:
        shutil.rmtree(folder)


TESTS = {"fast_path": fast_path, "calls_per_piece": calls_per_piece, "fallbacks": fallbacks, "disk_full": disk_full,
         "file_size_limit": file_size_limit, "break": break_request}

if __name__ == "__main__":
    try:
        TESTS[sys.argv[2]]()
    except harness.Skip as reason:
        report.skip(sys.argv[2], str(reason))
    if not STRACE and sys.argv[2] != "break":
        print("note: no strace, so which calls moved the bytes was not checked")
    sys.exit(report.close())
