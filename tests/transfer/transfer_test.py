#!/usr/bin/env python3
"""The ways bytes go from the input to a piece on Linux, each on the real
program: spliced through a pipe of its own (the long rest of a piece),
copy_file_range (a rest of at most 64 KiB), and the block of the split loop
(an input that may block, or a system that refuses both). strace shows which
calls moved the bytes; without strace those checks are skipped, not the runs.

Usage: transfer_test.py CARVEX fast_path|fallbacks|disk_full|file_size_limit|break|calls_per_piece

Each check is a row of the report. A test that cannot be arranged here says
why and counts as skipped (status 77); on CI (CI=true) it fails instead.
Under an emulator (CARVEX_EMULATOR) strace would see the emulator's calls:
the runs are made and checked, which calls moved the bytes is not, and
calls_per_piece is left out.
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

CARVEX = harness.program(sys.argv[1])
DEFAULT = 1455360
BLOCK = 16384
STRACE = None if harness.EMULATOR else shutil.which("strace")
TRACED = harness.strace_set("open", "read", "copy_file_range", "splice", "sendfile")
TRANSFERS = ("copy_file_range", "splice", "sendfile")
report = harness.Reporter()


# Bytes that differ from one place to the next, so that a byte lost, doubled
# or moved shows.
DATA = random.Random(7).randbytes(3 * DEFAULT + 12345)


def piece_names(folder, base="in"):
    return sorted(n for n in os.listdir(folder) if re.fullmatch(re.escape(base) + r"\.[a-z]{2}", n))


def held_pieces(folder, base="in"):
    held = []
    for name in piece_names(folder, base):
        with open(os.path.join(folder, name), "rb") as f:
            held.append(f.read())
    return held


def expected_sizes(size, maxlen):
    full, rest = divmod(size, maxlen)
    return [maxlen] * full + ([rest] if rest else [])


# read(3, ..., 16384), copy_file_range(3, NULL, 4, NULL, 3616, 0),
# splice(3, NULL, 6, NULL, 1048576, 0), sendfile(4, 3, NULL, 65536) (or
# sendfile64); then " = 16384", or " = -1 ENOSPC (No space left on device)".
CALL = re.compile(r"(read)\((\d+), .*, (\d+)\)"
                  r"|(copy_file_range|splice)\((\d+), \w+, \d+, \w+, (\d+), \w+\)"
                  r"|(sendfile(?:64)?)\(\d+, (\d+), \w+, (\d+)\)")
RESULT = re.compile(r" += (-?\d+)(?: (E\w+))?")


class Calls:
    """What strace saw the program do once its input was open: each call as
    (first descriptor, bytes asked, result, errno name or None), by name."""

    def __init__(self, log, input_name):
        self.by_name = {}
        self.input = None
        for line in log.splitlines():
            opening = harness.opened(line)
            if (opening and opening[0] == input_name and self.input is None
                    and opening[1] - {"O_LARGEFILE"} == {"O_RDONLY", "O_CLOEXEC"}):
                self.input = opening[2]
                continue
            m = CALL.match(line)
            if self.input is None or not m:
                continue
            name, fd, asked = [g for g in m.groups() if g is not None]
            r = RESULT.match(line, m.end())
            self.by_name.setdefault(harness.call_family(name), []).append(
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


def traced_split(folder, args, traced=False, limit_size=None):
    """Runs carvex in `folder`; returns (status, stderr, Calls or None)."""
    command = CARVEX + args
    if limit_size is not None:
        command = ["prlimit", "--fsize=%d" % limit_size] + command
    log = None
    if traced and STRACE:
        log = os.path.join(tempfile.gettempdir(), "carvex-strace-%d.log" % os.getpid())
        command = [STRACE, "-qq", "-o", log, "-e", "trace=" + TRACED] + command
    ran = harness.run(command, folder, env=harness.QUIET_LEAKS)
    report.expect("%s: nothing on standard output" % args, ran.out == b"")
    calls = None
    if log:
        with open(log) as f:
            calls = Calls(f.read(), args[0])
        os.unlink(log)
    return ran.status, ran.err.decode(errors="replace"), calls


def split_and_check(what, folder, data, maxlen, input_name="in.bin"):
    """Splits, checks the pieces byte for byte, returns what strace saw."""
    args = [input_name] + ([] if maxlen == DEFAULT else [str(maxlen)])
    status, error, calls = traced_split(folder, args, traced=True)
    report.expect("%s: status %d, stderr %r" % (what, status, error),
                  status == 0 and error == "")
    held = held_pieces(folder)
    report.expect("%s: piece sizes" % what,
                  [len(p) for p in held] == expected_sizes(len(data), maxlen))
    report.expect("%s: the pieces are the input" % what, b"".join(held) == data)
    for name in piece_names(folder):
        os.unlink(os.path.join(folder, name))
    return calls, len(held)


def disk_folder():
    """A case folder on the disk of the current folder."""
    return report.folder(os.getcwd(), "transfer-")


def shm_folder(or_disk=False):
    """A case folder on /dev/shm (tmpfs); where it has no room, None, or
    `or_disk` one on the disk."""
    if not os.path.isdir("/dev/shm") or os.statvfs("/dev/shm").f_bavail * 4096 < 64 << 20:
        return disk_folder() if or_disk else contextlib.nullcontext()
    return report.folder("/dev/shm", "carvex-transfer-")


def fast_path():
    """Regular file to a piece on the same file system: the kernel moves
    every byte, each piece made once the input shows a byte for it."""
    # (maxlen, input size, the call expected to move each piece)
    rows = [
        (DEFAULT, len(DATA), "splice"),                   # over 64 KiB: through the pipe
        (20000, 50 * 20000 - 7, "copy_file_range"),       # up to 64 KiB: one call
        (BLOCK + 1, 5 * (BLOCK + 1), "copy_file_range"),  # a block and a byte
        (200000, 1000000 + 1, "splice"),
    ]
    with disk_folder() as disk, shm_folder() as shm:
        for where, folder in [("disk", disk)] + ([("tmpfs", shm)] if shm else []):
            for maxlen, size, way in rows:
                what = "%s, maxlen %d" % (where, maxlen)
                data = DATA[:size]
                with open(os.path.join(folder, "in.bin"), "wb") as f:
                    f.write(data)
                calls, pieces = split_and_check(what, folder, data, maxlen)
                if calls:
                    # The one read of the input is the one that finds its end.
                    report.expect("%s: %d reads of the input for %d pieces" % (what, calls.count("read"), pieces),
                                  calls.count("read") == 1)
                    report.expect("%s: %s moved every byte not read" % (what, way),
                                  calls.moved(way) == size - calls.moved("read"))
                    for name in ("copy_file_range", "splice"):
                        report.expect("%s: %s never failed" % (what, name), calls.errors(name) == [])
                    report.expect("%s: transfers of at most 1 MiB" % what,
                                  max(calls.asked(way), default=0) <= 1 << 20)


def fallbacks():
    """An input that may block goes through the block alone; an input on
    another file system than its pieces goes through the pipe (short rests
    after copy_file_range refused)."""
    data = DATA[: DEFAULT + 40000]
    with disk_folder() as disk, shm_folder() as shm:
        for maxlen in (DEFAULT, 20000):
            # A pipe, under a name of the folder.
            folder = disk
            os.symlink("/proc/self/fd/0", os.path.join(folder, "in.bin"))
            args = ["in.bin"] + ([] if maxlen == DEFAULT else [str(maxlen)])
            command = ([STRACE, "-qq", "-o", "strace.log", "-e", "trace=" + harness.strace_set(
                "read", *TRANSFERS)] if STRACE else []) + CARVEX + args
            p = subprocess.run(command, cwd=folder, input=data, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=dict(os.environ, **harness.QUIET_LEAKS))
            what = "pipe, maxlen %d" % maxlen
            report.expect("%s: status %d %r" % (what, p.returncode, p.stderr),
                          p.returncode == 0 and p.stderr == b"")
            report.expect("%s: the pieces are the input" % what,
                          b"".join(held_pieces(folder)) == data)
            if STRACE:
                with open(os.path.join(folder, "strace.log")) as f:
                    log = f.read()
                report.expect("%s: no transfer was tried" % what,
                              not re.search(r"^(copy_file_range|splice|sendfile(64)?)\(", log, re.M))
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
                report.expect("%s: no transfer was tried" % what,
                              sum(calls.count(n, from_input=False) for n in TRANSFERS) == 0)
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
                        report.expect("%s: copy_file_range refused once: %s" % (what, calls.errors("copy_file_range")),
                                      calls.errors("copy_file_range") == ["EXDEV"])
                    report.expect("%s: the pipe moved every byte not read" % what,
                                  calls.moved("splice") == len(data) - calls.moved("read"))
            os.unlink(os.path.join(pieces_at, "in.bin"))
            os.unlink(os.path.join(input_at, "data.bin"))


@contextlib.contextmanager
def small_disk(size):
    """A tmpfs of `size` bytes, mounted for one run."""
    with harness.case_folder(None, "carvex-small-") as path, harness.tmpfs(path, size):
        yield path


def disk_full():
    """The disk fills in the middle of a transfer: "Error: write failed. Disk
    full?", status 1, and the pieces hold exactly what the block alone would
    have left on the same disk: every byte that the disk took, and nothing
    that it did not."""
    harness.need_root("mounting a small tmpfs")
    with disk_folder() as outside:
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
                    status, error, calls = traced_split(small, args, traced=through == "transfer")
                    if writer:
                        writer.finish()
                    label = "%s, through the %s" % (what, through)
                    report.expect("%s: status %d, stderr %r" % (label, status, error),
                                  status == 1 and error == "Error: write failed. Disk full?")
                    held = held_pieces(small)
                    report.expect("%s: the pieces are the start of the input" % label,
                                  data.startswith(b"".join(held)))
                    report.expect("%s: only the last piece is short" % label,
                                  all(len(p) == maxlen for p in held[:-1]))
                    if calls:
                        report.expect("%s: %s met the full disk: %s" % (
                            label, way, calls.errors(way)),
                                      set(calls.errors(way)) == {"ENOSPC"})
                    outcomes.append([len(p) for p in held])
            report.expect("%s: the same pieces as through the block: %s" % (what, outcomes),
                          outcomes[0] == outcomes[1])


def file_size_limit():
    """A file-size limit (ulimit -f) reached in the middle of a transfer: the
    piece holds exactly the limit, "Error: write failed. Disk full?", status 1."""
    if not shutil.which("prlimit"):
        raise harness.Skip("no prlimit to set a file-size limit")
    with disk_folder() as folder:
        # (maxlen, limit, the call that meets the limit)
        rows = [(DEFAULT, 300000, "splice"), (60000, 50000, "copy_file_range")]
        for maxlen, limit, way in rows:
            what = "maxlen %d, limit %d" % (maxlen, limit)
            with open(os.path.join(folder, "in.bin"), "wb") as f:
                f.write(DATA)
            args = ["in.bin"] + ([] if maxlen == DEFAULT else [str(maxlen)])
            status, error, calls = traced_split(folder, args, traced=True, limit_size=limit)
            report.expect("%s: status %d, stderr %r" % (what, status, error),
                          status == 1 and error == "Error: write failed. Disk full?")
            held = held_pieces(folder)
            report.expect("%s: one piece of exactly the limit: %s" % (
                what, [len(p) for p in held]),
                          [len(p) for p in held] == [limit])
            report.expect("%s: the piece is the start of the input" % what,
                          DATA.startswith(b"".join(held)))
            if calls:
                report.expect("%s: %s met the limit: %s" % (
                    what, way, calls.errors(way)),
                              set(calls.errors(way)) == {"EFBIG"})
            for name in piece_names(folder) + ["in.bin"]:
                os.unlink(os.path.join(folder, name))


def break_request():
    """SIGINT while the kernel fills a piece that would take seconds: the
    transfers are bounded, so the request is honoured long before the piece
    is full, and the piece holds every byte moved so far."""
    with disk_folder() as folder, contextlib.ExitStack() as large:
        maxlen = 2147483647
        name = os.path.join(folder, "in.bin")
        piece = os.path.join(folder, "in.aa")
        # The input (8 GiB allocated) and its piece go, whatever the result.
        large.callback(lambda: [os.unlink(n) for n in (name, piece) if os.path.exists(n)])
        # Space allocated and never written: zeros that the disk is not read
        # for, yet data, not a hole, so they are moved rather than passed.
        if subprocess.run(["fallocate", "-l", str(8 << 30), name]).returncode != 0:
            raise harness.Skip("the disk here does not allocate space without writing it")
        p = harness.start(CARVEX + ["in.bin", str(maxlen)], folder, env=harness.QUIET_LEAKS)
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
            report.expect("SIGINT was not honoured within 20 s", False)
            return
        report.expect("ended by SIGINT: status %d" % p.returncode,
                      p.returncode == -signal.SIGINT)
        report.expect("nothing on standard error: %r" % error, error == b"")
        size = os.path.getsize(piece)
        # At the kernel's speed here the piece grows by a few gigabytes a
        # second; an unbounded transfer would have filled all 2 GiB first.
        report.expect("the piece holds %d bytes" % size, BLOCK < size < 1 << 30)
        with open(piece, "rb") as f:
            f.seek(size - (1 << 20) if size > 1 << 20 else 0)
            report.expect("the piece holds the input's zeros",
                          f.read().count(0) == min(size, 1 << 20))


def calls_per_piece():
    """The system calls that each piece costs on the fast path: the piece is
    created with O_EXCL and looked at through its descriptor (so that a later
    name that leads to it, however it was renamed, is refused), filled by one
    copy_file_range and closed, and a one-byte read past the bytes taken shows
    both that the input did not shrink and that it holds a byte for the next
    piece; the names are looked at
    before the first piece through one reading of the folder. A second split
    over the pieces of the first looks each name up before the first piece,
    then opens each existing piece (the second open, not through a link),
    looks at it and empties it."""
    strace = harness.strace_or_skip()
    count, maxlen = 200, 20000
    data = DATA[:count * maxlen]
    with shm_folder(or_disk=True) as folder:
        with open(os.path.join(folder, "in.bin"), "wb") as f:
            f.write(data)
        for round_, per_piece in (("a fresh split", 5), ("a split over its pieces", 8)):
            log = os.path.join(folder, "strace.log")
            p = harness.run([strace, "-qq", "-o", log, *CARVEX, "in.bin", str(maxlen)], folder,
                            env=harness.QUIET_LEAKS)
            with open(log) as f:
                lines = f.read().splitlines()
            os.unlink(log)
            report.expect("%s: status %d" % (round_, p.status), p.status == 0 and p.err == b"")
            report.expect("%s: the pieces are the input" % round_,
                          b"".join(held_pieces(folder)) == data)
            opened_at = next(i for i, line in enumerate(lines)
                         if (harness.opened(line) or ("",))[0] == "in.bin")
            calls = [harness.call_family(re.match(r"(\w+)\(", line).group(1))
                     for line in lines[opened_at + 1:] if re.match(r"\w+\(", line)]
            names = {name: calls.count(name) for name in set(calls)}
            made_new = sum(1 for line in lines if "O_EXCL" in line and "= -1" not in line)
            print("%s: %d calls for %d pieces: %s" % (round_, len(calls), count, sorted(names.items())))
            report.expect("%s: %d calls, more than %d a piece" % (round_, len(calls), per_piece),
                          len(calls) <= per_piece * count + 48)
            report.expect("%s: one copy_file_range a piece" % round_,
                          names.get("copy_file_range") == count)
            report.expect("%s: no fcntl for a piece" % round_,
                          names.get("fcntl", 0) <= 2)
            report.expect("%s: %d pieces made new" % (round_, made_new),
                          made_new == (count if round_ == "a fresh split" else 0))
            if round_ != "a fresh split":
                report.expect("%s: each piece emptied" % round_,
                              names.get("ftruncate") == count)


TESTS = {"fast_path": fast_path, "calls_per_piece": calls_per_piece, "fallbacks": fallbacks, "disk_full": disk_full,
         "file_size_limit": file_size_limit, "break": break_request}

if __name__ == "__main__":
    report.attempt(sys.argv[2], TESTS[sys.argv[2]])
    if not STRACE and sys.argv[2] not in ("break", "calls_per_piece"):
        print("note: " + ("under CARVEX_EMULATOR strace would see the emulator's calls"
                          if harness.EMULATOR else "no strace") +
              ", so which calls moved the bytes was not checked")
    sys.exit(report.close())
