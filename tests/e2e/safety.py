#!/usr/bin/env python3
"""What the real program keeps safe on Linux that takes choreography beyond one
row of the table (tests/cases.py, whose host rows hold the modes of pieces and
an error stream without a reader): a block device as input (its size known at
once), an input cut short while a FIFO piece holds the run, a break signal
while the reader of a FIFO piece has stopped, an input cut while a call is
held up, a folder behind a link that changes, and an error stream that is
full.

Every run is checked for its exit status, its standard error, an empty
standard output, and the exact contents of its folder afterwards.

Usage: safety.py CARVEX

A row that cannot be arranged here says why and counts as skipped (status
77); on CI (CI=true) it fails instead.
"""

import fcntl
import os
import random
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from harness import (EXAMPLE, NOBODY, Reporter, Skip, changed, check,  # noqa: E402
                     folder_problems, pattern, pieces_of, snapshot)

F_GETPIPE_SZ = 1032
CHANGED = changed("DATA.ZIP")
LONG = pattern(400000, seed=9)    # the input of the FIFO rows


def split_start(command, folder, stderr=subprocess.PIPE, limits=None, env=None):
    return harness.start(command, folder, stderr=stderr, umask=0o022, limits=limits, env=env)


def split_end(process, status, stderr, seconds=30):
    """Waits for the end and checks the status, standard error (None: not
    looked at) and an empty standard output."""
    return check(harness.finish(process, seconds), status,
                 None if stderr is None else stderr.encode(), seconds)


# --- a block device as input ----------------------------------------------

DISK = random.Random(5).randbytes(1 << 20)   # a loop device's size is a multiple of 512

# 676 pieces of 1552 bytes hold 1 MiB; 676 of 1551 do not.
DISK_ROWS = [
    ("at 1000: refused before any piece", ["DISK.IMG", "1000"], 1,
     "Error: 'DISK.IMG' needs more than 676 pieces of 1000 bytes", []),
    ("at 1551: refused before any piece", ["DISK.IMG", "1551"], 1,
     "Error: 'DISK.IMG' needs more than 676 pieces of 1551 bytes", []),
    ("at 1552: 676 pieces, DISK.zz the last", ["DISK.IMG", "1552"], 0, "",
     pieces_of("DISK", DISK, 1552)),
    ("at 4096: 256 pieces", ["DISK.IMG", "4096"], 0, "", pieces_of("DISK", DISK, 4096)),
    ("at the default: one piece of 1 MiB", ["DISK.IMG"], 0, "", [("DISK.aa", DISK)]),
    # Another node of the same device under a piece's name is the input, and
    # so is the file behind the loop device, either way round.
    ("under a piece's name by a node of its own", ["DISK.IMG", "4096"], 1,
     "Error: piece 'DISK.ab' is the input file", [], {"DISK.ab": "node"}),
    ("whose file is linked under a piece's name", ["DISK.IMG", "4096"], 1,
     "Error: piece 'DISK.ab' is the input file", [], {"DISK.ab": "backing"}),
    ("linked under a piece's name of its file", ["BACK.IMG", "4096"], 1,
     "Error: piece 'BACK.ab' is the input file", [],
     {"BACK.IMG": "backing", "BACK.ab": "device"}),
]


def disk_runs(carvex, work):
    """A loop device over a 1 MiB file, reached through the symbolic link
    DISK.IMG so that the pieces are DISK.aa, ... in the test's folder; a
    row's names are made as a node of the device, or as links to the device
    or to its file."""
    if os.geteuid() != 0:
        raise Skip("attaching a loop device needs root")
    if shutil.which("losetup") is None:
        raise Skip("this machine has no losetup")
    backing = os.path.join(work, "backing.img")
    with open(backing, "wb") as f:
        f.write(DISK)
    attached = subprocess.run(["losetup", "-f", "--show", backing], capture_output=True,
                              text=True)
    if attached.returncode != 0:
        raise Skip(f"losetup failed: {attached.stderr.strip()}")
    device = attached.stdout.strip()
    results = []
    try:
        for what, args, status, stderr, pieces, *made in DISK_ROWS:
            def attempt(folder):
                os.symlink(device, os.path.join(folder, "DISK.IMG"))
                for name, kind in (made[0] if made else {}).items():
                    path = os.path.join(folder, name)
                    if kind == "node":
                        os.mknod(path, 0o600 | stat.S_IFBLK, os.stat(device).st_rdev)
                    else:
                        os.symlink(device if kind == "device" else backing, path)
                before = snapshot(folder)
                problems = split_end(split_start([*carvex, *args], folder), status, stderr)
                return problems + folder_problems(folder, {**before, **dict(pieces)})
            results.append((f"block device {what}",
                            harness.in_case_folder(work, attempt, prefix="disk-")))
    finally:
        subprocess.run(["losetup", "-d", device], check=False)
    with open(backing, "rb") as f:
        if f.read() != DISK:
            results.append(("block device left as it was", ["the device's bytes changed"]))
    return results


# --- a FIFO piece that holds the run ----------------------------------------

def buffered(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def wait_until_full(reader, process, seconds=10):
    """The bytes that the pipe holds once the program can write no more and
    waits for its reader (the pipe is within one block of its capacity, and
    has stopped filling); 0 if that never came. Pages of the pipe that a
    write began are not filled up by the next, so a full pipe can hold a
    little less than its capacity."""
    capacity = fcntl.fcntl(reader, F_GETPIPE_SZ)
    deadline = time.monotonic() + seconds
    held, since = -1, time.monotonic()
    while time.monotonic() < deadline and process.poll() is None:
        now = buffered(reader)
        if now != held:
            held, since = now, time.monotonic()
        elif held > capacity - 16384 and time.monotonic() - since > 0.2:
            return held
        time.sleep(0.002)
    return 0


def drain(reader, seconds=10):
    """Every byte until the writer has gone, or None after `seconds`."""
    received = bytearray()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not select.select([reader], [], [], 0.05)[0]:
            continue
        try:
            chunk = os.read(reader, 1 << 16)
        except BlockingIOError:
            continue
        if not chunk:
            return bytes(received)
        received += chunk
    return None


def fifo_run(carvex, work, maxlen, fifo, action):
    """DATA.ZIP (LONG) is split at `maxlen`; piece `fifo` is a FIFO that the
    test has open for reading but does not read. Once the pipe is full,
    action(process, folder) acts and returns what the run must end with:
    (status, stderr, the input afterwards, True to read the FIFO before the
    program ends, the seconds it may take to end). The FIFO must then give at
    least the bytes that filled it, exactly the input's from its piece's
    offset on, and the pieces before it must be complete."""
    return harness.in_case_folder(
        work, lambda folder: fifo_run_in(carvex, folder, maxlen, fifo, action), prefix="fifo-")


def fifo_run_in(carvex, folder, maxlen, fifo, action):
    path = os.path.join(folder, "DATA.ZIP")
    with open(path, "wb") as f:
        f.write(LONG)
    os.mkfifo(os.path.join(folder, fifo))
    reader = os.open(os.path.join(folder, fifo), os.O_RDONLY | os.O_NONBLOCK)
    before = snapshot(folder)
    process = split_start([*carvex, "DATA.ZIP", str(maxlen)], folder)
    try:
        capacity = wait_until_full(reader, process)
        if not capacity:
            process.kill()
            out, err = process.communicate()
            return [f"the FIFO never filled: status {process.returncode}, error {err[:200]!r}, "
                    f"{buffered(reader)} bytes in the pipe"]
        status, stderr, input_after, read_first, seconds = action(process, folder)
        received = drain(reader) if read_first else None
        problems = split_end(process, status, stderr, seconds)
        if not read_first:
            received = drain(reader)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(reader)
    names = [name for name, _ in pieces_of("DATA", LONG, maxlen)]
    offset = names.index(fifo) * maxlen
    if received is None:
        problems.append("the FIFO did not reach its end within 10 s")
    elif len(received) < capacity:
        problems.append(f"the FIFO gave {len(received)} bytes, less than the {capacity} "
                        "that filled it")
    elif received != LONG[offset:offset + len(received)]:
        first = next((i for i, (a, b) in enumerate(zip(received, LONG[offset:])) if a != b),
                     len(LONG) - offset)
        problems.append(f"the FIFO gave {len(received)} bytes, not the input's from {offset} "
                        f"(they part at input offset {offset + first})")
    expected = {**before, "DATA.ZIP": input_after}
    expected.update((name, data) for name, data in pieces_of("DATA", LONG, maxlen)
                    if name < fifo)
    problems += folder_problems(folder, expected)
    return problems


def cut_short(process, folder):
    """The input loses its end while the program waits: the bytes it still
    holds go on, and then the run fails rather than end as if complete."""
    os.truncate(os.path.join(folder, "DATA.ZIP"), 0)
    return 1, CHANGED, b"", True, 10


def break_by(sig):
    """A break request while the reader has stopped: the program must die of
    it at once, without a byte read from the pipe."""
    def action(process, folder):
        process.send_signal(sig)
        return -sig, "", LONG, False, 5
    return action


FIFO_ROWS = [
    ("input cut to 0 bytes while the FIFO DATA.aa is full", 1000000, "DATA.aa", cut_short),
    ("input cut to 0 bytes while the FIFO DATA.ab is full", 100000, "DATA.ab", cut_short),
] + [
    (f"{sig.name} while the reader of the FIFO DATA.ab has stopped", 200000, "DATA.ab",
     break_by(sig))
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
]


def cut_at_a_piece_end(carvex, work):
    """The input is cut back to exactly one piece while its first bytes are
    being taken (the first read, or the kernel's first copy, held up by
    strace): the next piece, due by the size given at the start, is a file of
    the user's that the split never reaches, and it stays as it was."""
    strace = harness.strace_or_skip()
    return harness.in_case_folder(work, lambda folder: cut_in(carvex, strace, folder),
                                  prefix="cut-")


def cut_in(carvex, strace, folder):
    with open(os.path.join(folder, "DATA.ZIP"), "wb") as f:
        f.write(EXAMPLE[:40000])
    with open(os.path.join(folder, "DATA.ab"), "wb") as f:
        f.write(b"my notes")
    before = snapshot(folder)
    calls = harness.strace_set("read", "copy_file_range")
    process = split_start(
        [strace, "-qq", "-o", "/dev/null", "-P", os.path.join(folder, "DATA.ZIP"),
         "-e", f"trace={calls}", "-e", f"inject={calls}:delay_exit=1500000:when=1",
         *carvex, "DATA.ZIP", "20000"], folder)
    time.sleep(0.7)
    os.truncate(os.path.join(folder, "DATA.ZIP"), 20000)
    problems = split_end(process, 0, "")
    problems += folder_problems(folder, {**before, "DATA.ZIP": EXAMPLE[:20000],
                                         "DATA.aa": EXAMPLE[:20000]})
    return problems


def held_run(carvex, work, row):
    """Runs carvex with one system call on one path held up by strace for
    1.5 s; meanwhile the input is cut to the given size. The folder must then
    hold exactly the expected files."""
    strace = harness.strace_or_skip()
    return harness.in_case_folder(work, lambda folder: held_in(carvex, strace, folder, row),
                                  prefix="held-")


def held_in(carvex, strace, folder, row):
    what, files, args, held_path, call, cut_to, status, stderr, expected = row
    call, when = (call.split("@") + ["1"])[:2]
    calls = harness.strace_set(call)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    # strace says so on standard error when it resolves a path to another
    # spelling: a path that exists is given whole.
    if os.path.exists(os.path.join(folder, held_path)):
        held_path = os.path.realpath(os.path.join(folder, held_path))
    process = split_start(
        [strace, "-qq", "-o", "/dev/null", "-P", held_path, "-e", f"trace={calls}",
         "-e", f"inject={calls}:delay_exit=1500000:when={when}", *carvex, *args],
        folder)
    time.sleep(0.7)
    os.truncate(os.path.join(folder, args[0]), cut_to)
    problems = split_end(process, status, stderr)
    problems += folder_problems(folder, expected)
    return problems


BIG = pattern(8000000, seed=4)
SMALL = pattern(200000, seed=6)
CHANGED_BIG = "Error: 'BIG.ZIP' changed while it was being split"

# (what, files, arguments, the path whose call is held, the call (the first
# of its kind, or the n-th as call@n; a call of a family, open or ftruncate,
# under any of its names), the size the input is cut to, status,
# standard error, the folder afterwards)
HELD_ROWS = [
    # A piece filled through the pipe of the platform would hold zeros where
    # the input was cut: it is cut back to what it held before (the held
    # call is the second mebibyte).
    ("input cut while the kernel moves a long piece", {"BIG.ZIP": BIG}, ["BIG.ZIP", "3000000"],
     "BIG.ZIP", "splice@2", 500000, 1, CHANGED_BIG,
     {"BIG.ZIP": BIG[:500000], "BIG.aa": BIG[:1 << 20]}),
    # A piece made new for a byte that the input showed and then lost is
    # removed.
    ("input cut while a piece is made for the byte it showed", {"DATA.ZIP": SMALL},
     ["DATA.ZIP", "65536"], "DATA.ab", "open", 30000, 1, CHANGED,
     {"DATA.ZIP": SMALL[:30000], "DATA.aa": SMALL[:65536]}),
    # A file of the user's is emptied for a byte that the input showed; the
    # byte gone after all, the run fails as for any input cut short.
    ("input cut while a file of the user's is emptied for the byte it showed", {"DATA.ZIP": SMALL,
     "DATA.ab": b"my notes"}, ["DATA.ZIP", "65536"], "DATA.ab", "ftruncate", 65536, 1, CHANGED,
     {"DATA.ZIP": SMALL[:65536], "DATA.aa": SMALL[:65536], "DATA.ab": b""}),
]


def kernel_moves_bytes(carvex, work):
    """True when this build lets the kernel move the bytes of a piece (the
    rows held at a kernel copy, or at a piece made for the byte that the
    input showed, are about that); the portable build moves every byte
    through its block."""
    strace = harness.strace_or_skip()
    moved = []

    def probe(folder):
        with open(os.path.join(folder, "P.BIN"), "wb") as f:
            f.write(SMALL)
        log = os.path.join(folder, "calls")
        ran = harness.run([strace, "-qq", "-o", log, "-e", "trace=copy_file_range,splice",
                           *carvex, "P.BIN", "65536"], folder)
        with open(log) as f:
            moved.append(any(line.startswith(("copy_file_range(", "splice(")) for line in f))
        return check(ran, 0, b"")
    problems = harness.in_case_folder(work, probe, prefix="probe-")
    if problems:
        raise AssertionError(f"the probe of the ways of moving bytes failed: {problems}")
    return moved[0]


def searched_folder(carvex, work):
    """The pieces go through a link to a folder that its owner may search but
    not read (0311), and the link is changed during the split: every piece
    still lands in the folder that the split began in."""
    harness.need_root("running as another user")
    strace = harness.strace_or_skip()
    return harness.in_case_folder(work, lambda folder: searched_in(carvex, strace, folder),
                                  prefix="searched-")


def searched_in(carvex, strace, folder):
    os.chmod(folder, 0o777)
    first, second = os.path.join(folder, "d1"), os.path.join(folder, "d2")
    for d in (first, second):
        os.mkdir(d)
    with open(os.path.join(first, "DATA.ZIP"), "wb") as f:
        f.write(SMALL)
    for path in (first, second, os.path.join(first, "DATA.ZIP")):
        os.chown(path, NOBODY, NOBODY)
    os.chmod(first, 0o311)
    os.chmod(second, 0o311)
    os.symlink("d1", os.path.join(folder, "link"))
    process = split_start(harness.as_nobody(
        [strace, "-qq", "-o", "/dev/null", "-P", os.path.realpath(os.path.join(first, "DATA.ZIP")),
         "-e", "trace=read", "-e", "inject=read:delay_exit=1500000:when=1",
         *carvex, "link/DATA.ZIP", "65536"]), folder)
    time.sleep(0.7)
    os.unlink(os.path.join(folder, "link"))
    os.symlink("d2", os.path.join(folder, "link"))
    problems = split_end(process, 0, "")
    for d in (first, second):
        os.chmod(d, 0o755)
    problems += folder_problems(first, {"DATA.ZIP": SMALL, **dict(pieces_of("DATA", SMALL, 65536))})
    problems += folder_problems(second, {})
    return problems


def blocked_error_stream(carvex, work, failure):
    """Standard error is a pipe that is full and not read: the message for a
    directory as input, or for a first write that a file-size limit of 0
    refuses, cannot go out, and SIGTERM must still end the run by that
    signal; the piece that took no byte is removed all the same."""
    return harness.in_case_folder(work, lambda folder: blocked_in(carvex, folder, failure),
                                  prefix="stderr-")


def blocked_in(carvex, folder, failure):
    if failure == "read":
        os.mkdir(os.path.join(folder, "FOLDER.D"))
        args, limits = ["FOLDER.D", "10"], None
    else:
        harness.write_file(folder, "DATA.ZIP", SMALL)
        args, limits = ["DATA.ZIP", "65536"], {"fsize": 0}
    before = snapshot(folder)
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    try:
        while True:
            os.write(writer, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(writer, True)
    process = split_start([*carvex, *args], folder, stderr=writer, limits=limits)
    os.close(writer)
    problems = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/wchan") as f:
                if "pipe" in f.read():
                    break
        except OSError:
            pass
        time.sleep(0.01)
    else:
        problems.append("never waited on the full error stream")
    process.send_signal(signal.SIGTERM)
    problems += split_end(process, -signal.SIGTERM, None, seconds=5)
    problems += folder_problems(folder, before)
    os.close(reader)
    return problems


def raise_(reason):
    raise reason


def main():
    carvex = harness.program(sys.argv[1])
    work = harness.work_folder("carvex-safety-")
    report = Reporter(work)
    for name, maxlen, fifo, action in FIFO_ROWS:
        report.row(name, lambda: fifo_run(carvex, work, maxlen, fifo, action))
    report.row("SIGTERM while the error stream is full",
               lambda: blocked_error_stream(carvex, work, "read"))
    report.row("SIGTERM while the error stream is full, a new piece empty",
               lambda: blocked_error_stream(carvex, work, "write"))
    try:
        for name, problems in disk_runs(carvex, work):
            report.result(name, problems)
    except Skip as reason:
        report.skip("a block device as input", str(reason))
    report.row("the input cut back to one piece during the split",
               lambda: cut_at_a_piece_end(carvex, work))
    report.row("a folder that may be searched, not read, behind a link that changes",
               lambda: searched_folder(carvex, work))
    try:
        moves = kernel_moves_bytes(carvex, work)
    except (Skip, harness.NotHere) as reason:
        why = reason
        for row in HELD_ROWS:
            report.row(row[0], lambda: raise_(why))
    else:
        for row in HELD_ROWS:
            if moves:
                report.row(row[0], lambda: held_run(carvex, work, row))
            else:
                # Not a skip: these rows are about a way of moving bytes
                # that this build leaves out.
                report.left_out(row[0], "this build moves every byte through its block")
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
