#!/usr/bin/env python3
"""Runs the real program on Linux as a user runs it, and checks every run for
its exit status, its standard error, an empty standard output, and the exact
contents of its folder afterwards: the inputs and whatever was there before
are untouched, the pieces hold exactly the expected bytes, and nothing else
appears.

Usage: run_host.py CARVEX [table|signals|huge|machine]

  table    the host's rows of the table (tests/cases.py): the cases shared
           with wine and DOS, and the faults arranged for real here (a full
           disk through /dev/full and small tmpfs mounts, a file-size limit,
           too few file descriptors, folders, FIFOs, links, a read-only piece,
           break signals, modes), then a close that fails on a FUSE file
           system served from here
  signals  SIGINT, SIGTERM and SIGHUP at random moments of a slow pipe, many
           times (seeded: CARVEX_SIGNAL_SEED=N repeats a run)
  huge     an input over 4 GiB, split into pieces of 2147483647 bytes, on the
           disk of the current folder
  machine  the rows that change a setting of the whole machine
           (fs.protected_regular), and the guardian that puts it back when
           the runner is killed: under CTest's lock machine_settings, alone

A row that cannot be arranged here says why and counts as skipped (status
77); on CI (CI=true) it fails instead.
"""

import ctypes
import errno
import os
import random
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from cases import HOST, rows_for  # noqa: E402
from harness import (EXAMPLE, FULL, PIECES, TOO_MANY_FILES, Feeder, Reporter, Skip,  # noqa: E402
                     check, folder_problems, pieces_of, snapshot)


def available():
    """What this machine offers of what a row may need."""
    have = {"links", "hard links", "fifo", "unprivileged"}
    if os.geteuid() == 0:
        have |= {"root", "tmpfs"}
        if not shutil.which("setpriv"):
            have.discard("unprivileged")
    have |= {path for path in ("/dev/full", "/proc", "/sys") if os.path.exists(path)}
    return have


def streams_in(pid, streams, folder):
    """The standard streams of a running process that lead into `folder`: a
    closed stream that the program let a piece or its input take over."""
    taken = []
    for stream in streams:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{stream}")
        except FileNotFoundError:  # still closed
            continue
        if target.startswith(folder + "/"):
            taken.append(f"standard stream {stream} is {target}")
    return taken


def run_case(carvex, case, work):
    """Arranges a row of the table in a folder of its own, runs it, checks
    it; the folder stays when the row fails."""
    harness.require(case.needs, available())
    case = case.made()
    return harness.in_case_folder(work, lambda folder: arrange_and_run(carvex, case, folder),
                                  small_tmpfs=case.tmpfs)


def arrange_and_run(carvex, case, folder):
    harness.arrange(folder, case)
    host = case.host
    command = [*carvex, *case.args]
    if case.unprivileged and os.geteuid() == 0:
        os.chmod(folder, 0o777)
        command = harness.as_nobody(command)
    before = snapshot(folder)

    stdin, stderr, stdin_reader = subprocess.DEVNULL, subprocess.PIPE, None
    if host.stdin is not None:
        stdin_reader, writer = os.pipe()
        os.write(writer, host.stdin)
        os.close(writer)
        stdin = stdin_reader
    if host.dead_stderr:
        reader, stderr = os.pipe()
        os.close(reader)
    process = harness.start(command, folder, stdin=stdin, stderr=stderr, limits=host.limits,
                            closed=host.closed, umask=host.umask)
    if host.dead_stderr:
        os.close(stderr)
    problems = []
    feeder = None
    if case.feed:
        name, data = case.feed
        feeder = Feeder(os.path.join(folder, name), [(data, 0)], hold_open=case.brk is not None,
                        wait_for_reader=True)
    if case.brk is not None:
        names = [n for n, _ in case.pieces]
        if not harness.wait_until(
                lambda: harness.joined_start(folder, names, len(case.feed[1])) == case.feed[1]):
            process.kill()
            problems.append(f"the fed bytes never reached the pieces {names}")
        else:
            problems += streams_in(process.pid, host.closed, folder)
            process.send_signal(case.brk)
    ran = harness.finish(process)
    if feeder:
        feeder.finish()
    status = -case.brk if case.brk is not None else case.status
    problems += check(ran, status, None if case.stderr is None else case.stderr.encode())
    if host.stdin is not None:
        left = os.read(stdin_reader, len(host.stdin) + 1)
        os.close(stdin_reader)
        if left != host.stdin:
            problems.append(f"standard input was consumed: {left!r} left")
    problems += folder_problems(folder, {**before, **dict(case.pieces)})
    for name, mode in host.modes_after.items():
        path = os.path.join(folder, name)
        held = os.stat(path).st_mode & 0o7777 if os.path.exists(path) else None
        if held != mode:
            problems.append(f"{name} has mode {'none' if held is None else oct(held)}, "
                            f"expected {oct(mode)}")
    return problems


# --- a close that fails: a small FUSE file system -------------------------
#
# No local file system reports a full disk at the close of a file, so a tiny
# file system served from here over /dev/fuse does: it keeps every byte
# written to it and answers the close (FLUSH) of one chosen piece with ENOSPC.
# Its one entry DATA.ZIP is a symbolic link to the input outside it, so the
# pieces land in it beside that name.

FUSE_IN = struct.Struct("<IIQQIIII")   # length, opcode, unique, node, uid, gid, pid, padding
FUSE_OUT = struct.Struct("<IiQ")       # length, error, unique
(F_LOOKUP, F_GETATTR, F_SETATTR, F_READLINK, F_OPEN, F_WRITE, F_RELEASE, F_FSYNC, F_FLUSH,
 F_INIT, F_CREATE) = 1, 3, 4, 5, 14, 16, 18, 20, 25, 26, 35
F_NO_REPLY = (2, 36, 42)               # FORGET, INTERRUPT, BATCH_FORGET
ROOT, LINK = 1, 2                      # the node numbers of the root and DATA.ZIP


class CloseFailingFs:
    def __init__(self, target, failing_close):
        self.target = os.fsencode(target)
        self.failing_close = failing_close
        self.names = {}        # node -> name of a piece
        self.nodes = {}        # name -> node
        self.files = {}        # name -> bytearray
        self.closes = []       # names, in the order of their FLUSH

    def attr(self, node):
        if node == ROOT:
            mode, size = stat.S_IFDIR | 0o755, 0
        elif node == LINK:
            mode, size = stat.S_IFLNK | 0o777, len(self.target)
        else:
            mode, size = stat.S_IFREG | 0o644, len(self.files[self.names[node]])
        return struct.pack("<6Q3I7I", node, size, -(-size // 512), 0, 0, 0, 0, 0, 0,
                           mode, 1, 0, 0, 0, 4096, 0)

    def entry(self, node):
        return struct.pack("<4Q2I", node, 0, 0, 0, 0, 0) + self.attr(node)

    def answer(self, op, node, body):
        """(error, reply body), or None for a request that takes no reply."""
        if op in F_NO_REPLY:
            return None
        if op == F_INIT:
            readahead = struct.unpack_from("<I", body, 8)[0]
            return 0, struct.pack("<4I2H2I2HI", 7, 31, readahead, 0, 16, 12, 1 << 17, 1, 32,
                                  0, 0) + bytes(28)
        if op == F_LOOKUP:
            name = body.split(b"\0")[0].decode()
            if node == ROOT and name == "DATA.ZIP":
                return 0, self.entry(LINK)
            if node == ROOT and name in self.nodes:
                return 0, self.entry(self.nodes[name])
            return -errno.ENOENT, b""
        if op == F_GETATTR:
            return 0, struct.pack("<Q2I", 0, 0, 0) + self.attr(node)
        if op == F_READLINK:
            return 0, self.target
        if op == F_CREATE:
            name = body[16:].split(b"\0")[0].decode()
            new = len(self.names) + 3
            self.names[new], self.nodes[name], self.files[name] = name, new, bytearray()
            return 0, self.entry(new) + struct.pack("<Q2I", new, 0, 0)
        if op == F_OPEN:
            return 0, struct.pack("<Q2I", node, 0, 0)
        if op == F_SETATTR:
            if struct.unpack_from("<I", body)[0] & (1 << 3):     # a new size
                del self.files[self.names[node]][struct.unpack_from("<Q", body, 16)[0]:]
            return 0, struct.pack("<Q2I", 0, 0, 0) + self.attr(node)
        if op == F_WRITE:
            offset, size = struct.unpack_from("<QI", body, 8)
            self.files[self.names[node]][offset:offset + size] = body[40:40 + size]
            return 0, struct.pack("<2I", size, 0)
        if op == F_FLUSH:
            name = self.names.get(node)
            self.closes.append(name)
            return (-errno.ENOSPC if name == self.failing_close else 0), b""
        if op in (F_RELEASE, F_FSYNC):
            return 0, b""
        return -errno.ENOSYS, b""

    def serve(self, device):
        while True:
            try:
                request = os.read(device, (1 << 17) + 4096)
            except InterruptedError:
                continue
            except OSError as e:
                if e.errno == errno.ENOENT:     # a request that was withdrawn
                    continue
                return                          # ENODEV: unmounted
            length, op, unique, node = FUSE_IN.unpack_from(request)[:4]
            answer = self.answer(op, node, request[FUSE_IN.size:length])
            if answer is None:
                continue
            error, body = answer
            body = body if error == 0 else b""
            try:
                os.write(device, FUSE_OUT.pack(FUSE_OUT.size + len(body), error, unique) + body)
            except OSError:
                pass




def close_failure_run(carvex, work, failing_close, status, stderr, kept):
    """Splits EXAMPLE at 20000 into the FUSE file system whose close of
    `failing_close` fails; `kept` are the pieces that must exist after."""
    harness.need_root("mounting a FUSE file system here")
    if not os.path.exists("/dev/fuse"):
        raise Skip("this machine has no /dev/fuse")
    return harness.in_case_folder(
        work, lambda folder: close_failure_in(carvex, folder, failing_close, status, stderr, kept),
        prefix="close-")


def close_failure_in(carvex, folder, failing_close, status, stderr, kept):
    source = os.path.join(folder, "input.zip")
    with open(source, "wb") as f:
        f.write(EXAMPLE)
    mount_point = os.path.join(folder, "fs")
    os.mkdir(mount_point)
    fs = CloseFailingFs(source, failing_close)
    device = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = f"fd={device},rootmode=40000,user_id=0,group_id=0".encode()
    if libc.mount(b"carvex-test", os.fsencode(mount_point), b"fuse", 0, options) != 0:
        failure = os.strerror(ctypes.get_errno())
        os.close(device)
        return [f"cannot mount the FUSE file system: {failure}"]
    server = threading.Thread(target=fs.serve, args=(device,), daemon=True)
    server.start()
    try:
        ran = harness.run([*carvex, "fs/DATA.ZIP", "20000"], folder, timeout=60)
    finally:
        libc.umount2(os.fsencode(mount_point), 2)    # MNT_DETACH
        server.join(10)
        os.close(device)
    problems = check(ran, status, stderr.encode(), timeout=60)
    with open(source, "rb") as f:
        if f.read() != EXAMPLE:
            problems.append("the input was changed")
    held = {piece: bytes(data) for piece, data in fs.files.items()}
    if held != dict(kept):
        problems.append(f"the file system holds {sorted((n, len(d)) for n, d in held.items())}, "
                        f"expected {sorted((n, len(d)) for n, d in kept)}")
    if fs.closes != [piece for piece, _ in kept]:
        problems.append(f"closes {fs.closes}, expected one for each piece in turn")
    return problems


CLOSE_FAILURES = [
    ("a FUSE file system that fails no close", None, 0, "", PIECES),
    ("disk full only at the close of the first piece (FUSE)", "DATA.aa", 1, FULL, PIECES[:1]),
    ("disk full only at the last close (FUSE)", "DATA.ac", 1, FULL, PIECES),
]


# --- signals at random moments of a slow pipe ------------------------------

STORM_RUNS = 40        # for each of the three signals


def storm_chunks(data, rng, flood):
    """The pieces a FIFO is fed in, each with the pause after it: random sizes
    at random intervals, or (`flood`) a pipe kept full, so that the program
    never waits for a byte."""
    chunks, at, step = [], 0, 0
    sizes = [rng.choice((1, rng.randint(1, 512), rng.randint(1, 65536))) for _ in range(4096)]
    pauses = [rng.choice((0, 0, rng.random() * 0.003)) for _ in range(4096)]
    while at < len(data):
        size, pause = (65536, 0) if flood else (sizes[step % 4096], pauses[step % 4096])
        chunks.append((data[at:at + size], pause))
        at += size
        step += 1
    return chunks


def storm_run(carvex, work, rng, sig):
    """One run: the program splits a slow FIFO and gets `sig` at a random
    moment. It must die of that signal, and the pieces must hold exactly the
    bytes it read: those the pipe took less those still in it."""
    # Half the runs feed slowly, so that the signal mostly finds the program
    # waiting; half keep the pipe full, so that it finds it reading and
    # writing.
    flood = rng.random() < 0.5
    if flood:
        maxlen = rng.randint(16384, 70000)
        delay = rng.random() * 0.02     # from the moment the program opened the pipe
    else:
        maxlen = rng.choice((rng.randint(1, 100), rng.randint(1000, 70000)))
        delay = rng.random() * rng.choice((0.02, 0.3))
    data = rng.randbytes(min(8 << 20, 600 * maxlen))  # never 676 pieces
    said = []
    problems = harness.in_case_folder(
        work, lambda folder: storm_in(carvex, folder, rng, sig, flood, maxlen, delay, data, said),
        prefix="storm-")
    return said[0], problems


def storm_in(carvex, folder, rng, sig, flood, maxlen, delay, data, said):
    fifo = os.path.join(folder, "SLOW.IN")
    os.mkfifo(fifo)
    process = harness.start([*carvex, "SLOW.IN", str(maxlen)], folder)
    feeder = Feeder(fifo, storm_chunks(data, rng, flood), hold_open=True)
    if flood:
        feeder.opened.wait(10)
    time.sleep(delay)
    process.send_signal(sig)
    ran = harness.finish(process, timeout=60)
    left = feeder.finish()
    read = data[:feeder.accepted - len(left)]

    problems = check(ran, -sig, b"", timeout=60)
    if data[:feeder.accepted] != read + left:
        problems.append("the bytes left in the pipe are not the end of those fed")
    names = sorted(n for n in os.listdir(folder) if n != "SLOW.IN")
    expected = [name for name, _ in pieces_of("SLOW", read, maxlen)]
    if names != expected:
        problems.append(f"pieces {names[:3]}... ({len(names)}), expected {expected[:3]}... "
                        f"({len(expected)}) for {len(read)} bytes read")
    else:
        joined = b""
        for i, name in enumerate(names):
            with open(os.path.join(folder, name), "rb") as f:
                piece = f.read()
            if len(piece) != maxlen and i + 1 < len(names):
                problems.append(f"{name} holds {len(piece)} bytes, not {maxlen}")
            joined += piece
        if joined != read:
            problems.append(f"the pieces hold {len(joined)} bytes, not the {len(read)} read")
    said.append(f"{sig.name} after {delay * 1000:.1f} ms of a {'full' if flood else 'slow'} "
                f"pipe, maxlen {maxlen}: "
                f"{feeder.accepted} bytes fed, {len(left)} unread, {len(names)} pieces")
    return problems


def storm(carvex, work, report):
    seed = int(os.environ.get("CARVEX_SIGNAL_SEED", random.SystemRandom().randrange(1 << 32)))
    print(f"seed {seed} (CARVEX_SIGNAL_SEED={seed} repeats this run)")
    rng = random.Random(seed)
    for _ in range(STORM_RUNS):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            report.result(*storm_run(carvex, work, rng, sig))


# --- an input over 4 GiB -------------------------------------------------------

HUGE_MAXLEN = 2147483647
HUGE_SIZE = (1 << 32) + 12345
# Bytes set in the otherwise sparse input, around every piece boundary, so
# that a piece that is shifted, short or long shows.
HUGE_MARKS = [0, 1, HUGE_MAXLEN - 1, HUGE_MAXLEN, HUGE_MAXLEN + 1, 1 << 31,
              2 * HUGE_MAXLEN - 1, 2 * HUGE_MAXLEN, (1 << 32) - 1, 1 << 32, HUGE_SIZE - 1]


def huge(carvex, work):
    """A sparse input of 4 GiB and more at the largest maxlen: pieces of
    2147483647, 2147483647 and the rest. The pieces are real bytes (about
    4.3 GB), so the folder is on the disk of the current folder and is
    emptied at once."""
    folder = tempfile.mkdtemp(prefix="carvex-huge-", dir=os.getcwd())
    try:
        free = os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize
        if free < HUGE_SIZE + (1 << 30):
            raise Skip(f"{free >> 20} MiB free beside {os.getcwd()}, and the pieces need "
                       f"{HUGE_SIZE >> 20} MiB")
        path = os.path.join(folder, "HUGE.IMG")
        with open(path, "wb") as f:
            f.truncate(HUGE_SIZE)
            for offset in HUGE_MARKS:
                f.seek(offset)
                f.write(bytes([offset % 251 + 1]))
        before = os.stat(path)
        ran = harness.run([*carvex, "HUGE.IMG", str(HUGE_MAXLEN)], folder, timeout=600)
        problems = check(ran, 0, b"", timeout=600)
        sizes = [HUGE_MAXLEN, HUGE_MAXLEN, HUGE_SIZE - 2 * HUGE_MAXLEN]
        pieces = ["HUGE.aa", "HUGE.ab", "HUGE.ac"]
        if sorted(os.listdir(folder)) != ["HUGE.IMG"] + pieces:
            problems.append(f"the folder holds {sorted(os.listdir(folder))}")
        else:
            offset = 0
            for piece, size in zip(pieces, sizes):
                held = os.path.getsize(os.path.join(folder, piece))
                if held != size:
                    problems.append(f"{piece} holds {held} bytes, expected {size}")
                elif subprocess.run(["cmp", "-s", "-i", f"{offset}:0", "-n", str(size), path,
                                     piece], cwd=folder).returncode != 0:
                    problems.append(f"{piece} differs from the input at {offset}")
                offset += size
        after = os.stat(path)
        if (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
            problems.append("the input was changed")
        print(f"       {HUGE_SIZE} bytes split in {ran.seconds:.1f} s")
        return problems
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# --- what a piece is opened as, and when ---------------------------------------

IN_CLOSE_WRITE, IN_OPEN = 0x08, 0x20  # IN_OPEN too: the queue merges repeats of its last event


def fifo_piece_run(carvex, work, through_link):
    """DATA.ab is a FIFO with a reader (or a link to one), there before the
    run: the reader takes every byte of that piece before its first end of
    file, and inotify counts one open for writing and one close: the FIFO is
    opened once, when its first byte is there (a reader may not see a close
    and an open again in between)."""
    return harness.in_case_folder(work, lambda folder: fifo_piece_in(carvex, folder, through_link),
                                  prefix="fifo-piece-")


def fifo_piece_in(carvex, folder, through_link):
    harness.write_file(folder, "DATA.ZIP", EXAMPLE)
    fifo = os.path.join(folder, "elsewhere", "fifo") if through_link else os.path.join(
        folder, "DATA.ab")
    os.makedirs(os.path.dirname(fifo), exist_ok=True)
    os.mkfifo(fifo)
    if through_link:
        os.symlink("elsewhere/fifo", os.path.join(folder, "DATA.ab"))
    libc = ctypes.CDLL(None, use_errno=True)
    watch = libc.inotify_init1(os.O_NONBLOCK)
    if watch < 0 or libc.inotify_add_watch(watch, fifo.encode(), IN_CLOSE_WRITE | IN_OPEN) < 0:
        raise Skip("no inotify here")
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)   # a reader at once, without a writer
    got = bytearray()

    def read():
        poller = select.poll()
        poller.register(reader, select.POLLIN)
        while poller.poll(60000):
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                break
            got.extend(chunk)

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    before = snapshot(folder)
    problems = check(harness.run([*carvex, "DATA.ZIP", "20000"], folder), 0, b"")
    thread.join(10)
    os.close(reader)
    try:
        events = os.read(watch, 65536)
    except BlockingIOError:
        events = b""
    os.close(watch)
    closes = 0
    while events:
        _, mask, _, length = struct.unpack_from("iIII", events)
        closes += bool(mask & IN_CLOSE_WRITE)
        events = events[16 + length:]
    if bytes(got) != EXAMPLE[20000:40000]:
        problems.append(f"the FIFO's reader got {len(got)} bytes before its end of file, "
                        "expected 20000")
    if closes != 1:
        problems.append(f"the FIFO was opened for writing and closed {closes} times, "
                        "expected once")
    problems += folder_problems(folder, {**before, **dict([PIECES[0], PIECES[2]])})
    return problems


PROTECTED_REGULAR = "/proc/sys/fs/protected_regular"


def sticky_run(carvex, work):
    """The folder is world-writable and sticky, like /tmp, and DATA.ab in it
    belongs to another user: the system refuses to open that file with
    O_CREAT (fs.protected_regular, set for the run and put back after, by a
    guardian even if this runner is killed), and every piece is opened so."""
    harness.need_root("a file of another user")
    return harness.in_case_folder(work, lambda folder: sticky_in(carvex, folder),
                                  prefix="sticky-")


def sticky_in(carvex, folder):
    harness.write_file(folder, "DATA.ZIP", EXAMPLE)
    harness.write_file(folder, "DATA.ab", b"theirs", 0o666)
    os.chown(os.path.join(folder, "DATA.ab"), harness.NOBODY, harness.NOBODY)
    os.chmod(folder, 0o1777)
    before = snapshot(folder)
    with harness.machine_setting(PROTECTED_REGULAR, 1):
        ran = harness.run([*carvex, "DATA.ZIP", "20000"], folder)
    problems = check(ran, 1, TOO_MANY_FILES.format("DATA.ab").encode())
    problems += folder_problems(folder, {**before, **dict(PIECES[:1])})
    return problems


def killed_while_changed(work):
    """The guardian for real: a runner that has changed fs.protected_regular
    is killed with SIGKILL, and the setting must be back within a few
    seconds; then the same for a runner that ends by itself."""
    harness.need_root("changing a setting of the whole machine")
    with open(PROTECTED_REGULAR) as f:
        was = f.read().strip()
    other = str((int(was) + 1) % 3)
    problems = []
    for ending in ("SIGKILL", "its own end"):
        holder = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "-", "hold", other],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE)
        said = holder.stdout.readline().strip()
        with open(PROTECTED_REGULAR) as f:
            during = f.read().strip()
        if said != b"changed" or during != other:
            problems.append(f"the holder said {said!r}, the setting was {during} (not {other})")
        if ending == "SIGKILL":
            holder.kill()
        else:
            holder.stdin.close()
        holder.wait(10)
        if ending != "SIGKILL" and holder.returncode != 0:
            problems.append(f"the holder ended with status {holder.returncode}")
        if not harness.wait_until(lambda: open(PROTECTED_REGULAR).read().strip() == was, 10):
            with open(PROTECTED_REGULAR, "w") as f:
                f.write(was)
            problems.append(f"after {ending} the setting stayed "
                            f"{open(PROTECTED_REGULAR).read().strip()}, not {was}")
    return problems


def hold(value):
    """What killed_while_changed() kills: changes the setting, says so, and
    waits for the end of its standard input."""
    with harness.machine_setting(PROTECTED_REGULAR, value):
        print("changed", flush=True)
        sys.stdin.read()


PIECE_RUNS = [
    ("a FIFO with a reader where a piece goes", lambda c, w: fifo_piece_run(c, w, False)),
    ("a link to a FIFO with a reader where a piece goes", lambda c, w: fifo_piece_run(c, w, True)),
]

MACHINE_RUNS = [
    ("another user's file where a piece goes, in a sticky folder", sticky_run),
    ("fs.protected_regular put back after a SIGKILL of the runner",
     lambda c, w: killed_while_changed(w)),
]


def main():
    part = sys.argv[2] if len(sys.argv) > 2 else "table"
    if part == "hold":
        return hold(sys.argv[3])
    carvex = harness.program(sys.argv[1])
    work = harness.work_folder(f"carvex-{part}-")
    report = Reporter(work)
    if part == "signals":
        storm(carvex, work, report)
    elif part == "huge":
        report.row("input over 4 GiB at maxlen 2147483647", lambda: huge(carvex, work))
    elif part == "machine":
        for name, run in MACHINE_RUNS:
            report.row(name, lambda: run(carvex, work))
    else:
        for case in rows_for(HOST):
            report.row(case.name, lambda: run_case(carvex, case, work))
        for name, *row in CLOSE_FAILURES:
            report.row(name, lambda: close_failure_run(carvex, work, *row))
        for name, run in PIECE_RUNS:
            report.row(name, lambda: run(carvex, work))
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
