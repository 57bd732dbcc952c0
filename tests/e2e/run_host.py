#!/usr/bin/env python3
"""Runs the real program as a user runs it: the shared cases, then the faults
that are arranged for real on this machine (a full disk through /dev/full and
small tmpfs mounts, a close that fails on a FUSE file system served from here,
a file-size limit, too few file descriptors, a directory, a FIFO, a read-only
piece, links to the input, signals, an input over 4 GiB).

Every run is checked for its exit status, its standard error, an empty
standard output, and the exact contents of its folder afterwards: the inputs
and whatever was there before are untouched, the pieces hold exactly the
expected bytes, and nothing else appears.

Usage: run_host.py CARVEX [cases|faults|signals|huge]

  cases    the cases shared with the DOS suite
  faults   the fault matrix: each row one real fault
  signals  SIGINT, SIGTERM and SIGHUP at random moments of a slow pipe, many
           times (seeded: CARVEX_SIGNAL_SEED=N repeats a run)
  huge     an input over 4 GiB, split into pieces of 2147483647 bytes, on the
           disk of the current folder

A row that cannot be arranged here (a tmpfs needs root) says why and counts
as skipped; with CI set, a skipped row fails instead.
"""

import ctypes
import errno
import os
import random
import resource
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
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CASES, pattern, pieces_of  # noqa: E402

NOBODY = 65534


def snapshot(folder):
    """What a folder holds: name -> bytes, ("link", target), ("special",) or
    ("dir", what that folder holds)."""
    held = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            held[name] = ("link", os.readlink(path))
        elif os.path.isdir(path):
            held[name] = ("dir", snapshot(path))
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                held[name] = f.read()
        else:
            held[name] = ("special",)
    return held


def folder_problems(folder, expected):
    """The folder must hold exactly `expected` (as snapshot() shows it)."""
    return held_problems(snapshot(folder), expected)


def held_problems(after, expected):
    """What a folder holds, `after` (name -> as snapshot() shows it), must be
    exactly `expected`."""
    problems = []
    for what, names in (("missing", sorted(set(expected) - set(after))),
                        ("should not exist", sorted(set(after) - set(expected)))):
        if names:
            shown = ", ".join(names[:4]) + (f" ... {names[-1]}" if len(names) > 4 else "")
            problems.append(f"{len(names)} {'file' if len(names) == 1 else 'files'} {what}: "
                            f"{shown}")
    differ = [name for name in sorted(set(expected) & set(after))
              if after[name] != expected[name]]
    for name in differ[:4]:
        got, want = after[name], expected[name]
        if isinstance(got, bytes) and isinstance(want, bytes):
            problems.append(f"{name} holds {len(got)} bytes, expected {len(want)}"
                            + ("" if len(got) != len(want) else " (other bytes)"))
        else:
            problems.append(f"{name} is {got!r:.60}, expected {want!r:.60}")
    if len(differ) > 4:
        problems.append(f"... {len(differ)} files differ, the last {differ[-1]}")
    return problems


@dataclass
class Run:
    name: str
    args: list
    files: dict = field(default_factory=dict)
    status: int = 0            # exit status, or minus the signal that ended it
    stderr: str = ""
    pieces: list = field(default_factory=list)
    setup: object = None       # setup(folder) arranges the fault before the run
    limits: dict = field(default_factory=dict)   # resource -> soft and hard limit
    unprivileged: bool = False  # run as an ordinary user (from root: nobody)
    fifo: tuple = None         # (name, bytes): the input is a FIFO fed with these
    signal: int = None         # sent once every fed byte is in the pieces
    stdin: bytes = None        # standard input is a pipe holding these bytes
    tmpfs: tuple = None        # (bytes, inodes): the folder is a tmpfs that small
    closed: tuple = ()         # standard streams closed before the program starts
    after: object = None       # after(folder) once the program has ended: more problems


PAGE = os.sysconf("SC_PAGE_SIZE")


def pages(size):
    """The pages that a file of `size` bytes takes on a tmpfs."""
    return -(-size // PAGE)


class Skip(Exception):
    """A row that cannot be arranged on this machine; the text says why."""


def mount_tmpfs(folder, size, inodes):
    if os.geteuid() != 0:
        raise Skip("mounting a small tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o",
                              f"size={size},nr_inodes={inodes},mode=0755", "carvex-test", folder],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        raise Skip(f"mount of a small tmpfs failed: {mounted.stderr.strip()}")


def unmount(folder):
    subprocess.run(["umount", folder], check=True)


def default_signals():
    """The child starts with the break signals at their defaults, whatever
    the caller of the tests ignores (a shell ignores SIGINT in a job that it
    runs in the background, and the program keeps a signal that it finds
    ignored)."""
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_DFL)


def prepare_child(limits, closed=()):
    def apply():
        default_signals()
        for what, value in limits.items():
            resource.setrlimit(what, (value, value))
        for stream in closed:
            os.close(stream)
    return apply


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


def feed_fifo(path, data, hold_open):
    """Writes `data` into the FIFO at `path`; returns the thread and an event
    that lets it close the FIFO when `hold_open` is set."""
    release = threading.Event()

    def writer():
        with open(path, "wb") as f:
            f.write(data)
            f.flush()
            if hold_open:
                release.wait(30)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    return thread, release


def wait_for_bytes(folder, names, data, seconds=20):
    """True once the pieces `names`, joined, begin with `data`: every fed
    byte has reached them (a piece that held other bytes before the run
    counts only once they are written over)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        held = b""
        for name in names:
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    held += f.read(len(data) - len(held))
            except FileNotFoundError:
                break
        if held == data:
            return True
        time.sleep(0.01)
    return False


def execute(carvex, run, work):
    folder = tempfile.mkdtemp(prefix="case-", dir=work)
    if run.tmpfs:
        try:
            mount_tmpfs(folder, *run.tmpfs)
        except Skip:
            os.rmdir(folder)
            raise
        try:
            return arrange_and_run(carvex, run, folder)
        finally:
            unmount(folder)
            shutil.rmtree(folder, ignore_errors=True)
    return arrange_and_run(carvex, run, folder)


def arrange_and_run(carvex, run, folder):
    for name, data in run.files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    if run.setup:
        run.setup(folder)
    command = [carvex, *run.args]
    if run.unprivileged and os.geteuid() == 0:
        os.chmod(folder, 0o777)
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                   *command]
    fifo_thread = release = None
    if run.fifo:
        fifo_name, fifo_data = run.fifo
        os.mkfifo(os.path.join(folder, fifo_name))
    before = snapshot(folder)

    stdin = subprocess.DEVNULL
    stdin_reader = None
    if run.stdin is not None:
        stdin_reader, stdin_writer = os.pipe()
        os.write(stdin_writer, run.stdin)
        os.close(stdin_writer)
        stdin = stdin_reader
    process = subprocess.Popen(command, cwd=folder, stdin=stdin, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE,
                               preexec_fn=prepare_child(run.limits, run.closed))
    if run.fifo:
        fifo_thread, release = feed_fifo(os.path.join(folder, fifo_name), fifo_data,
                                         run.signal is not None)
        if run.signal is not None:
            names = [name for name, _ in run.pieces]
            if not wait_for_bytes(folder, names, fifo_data):
                process.kill()
                process.wait()
                release.set()
                return [f"the fed bytes never reached the pieces {names}"]
            taken = streams_in(process.pid, run.closed, folder)
            process.send_signal(run.signal)
    hung = False
    try:
        out, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        hung = True
        process.kill()
        out, err = process.communicate()
    finally:
        if release:
            release.set()
    if fifo_thread:
        fifo_thread.join(5)

    problems = ["still running after 120 s"] if hung else []
    if run.after:
        problems += run.after(folder)
    if run.fifo and run.signal is not None:
        problems += taken
    if process.returncode != run.status:
        problems.append(f"status {process.returncode}, expected {run.status}")
    if out:
        problems.append(f"standard output not empty: {out[:80]!r}")
    if err.decode("latin-1") != run.stderr:
        problems.append(f"standard error {err[:300]!r}, expected {run.stderr[:300]!r}")
    if run.stdin is not None:
        left = os.read(stdin_reader, len(run.stdin) + 1)
        os.close(stdin_reader)
        if left != run.stdin:
            problems.append(f"standard input was consumed: {left!r} left")
    expected = dict(before)
    expected.update(run.pieces)
    problems += folder_problems(folder, expected)
    if not problems:
        shutil.rmtree(folder, ignore_errors=True)
    return problems


# Faults arranged on the machine. DATA.ZIP of 50000 bytes at 20000 makes
# DATA.aa and DATA.ab of 20000 and DATA.ac of 10000.
EXAMPLE = pattern(50000)
EXAMPLE_ARGS = ["DATA.ZIP", "20000"]
FULL = "Error: write failed. Disk full?"
TOO_MANY_FILES = "Error: unable to open '{}'. Too many open files?"


def link(name, target):
    return lambda folder: os.symlink(target, os.path.join(folder, name))


def hard_link(name, target):
    return lambda folder: os.link(os.path.join(folder, target), os.path.join(folder, name))


def make_dir(name):
    return lambda folder: os.mkdir(os.path.join(folder, name))


def existing(name, data, mode):
    def setup(folder):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
    return setup


def example_run(name, setup, status, stderr, pieces, **more):
    return Run(name, EXAMPLE_ARGS, {"DATA.ZIP": EXAMPLE}, status, stderr, pieces, setup, **more)


PIECES = pieces_of("DATA", EXAMPLE, 20000)
SLOW = pattern(30000, seed=3)


IN_CLOSE_WRITE = 0x08
IN_OPEN = 0x20  # watched too: the queue merges events that repeat the last one


class FifoReader:
    """A reader of a FIFO piece, there before the run: it takes every byte
    until the first end of file, which comes when the last writer closes.
    inotify counts the writers' closes, which a reader may not see when a
    writer opens again at once."""

    def __init__(self, path):
        self.path = path
        self.bytes = b""

    def setup(self, folder):
        target = os.path.join(folder, self.path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.mkfifo(target)
        libc = ctypes.CDLL(None, use_errno=True)
        self.watch = libc.inotify_init1(os.O_NONBLOCK)
        if self.watch < 0 or libc.inotify_add_watch(self.watch, target.encode(),
                                                    IN_CLOSE_WRITE | IN_OPEN) < 0:
            raise Skip("no inotify here")
        # Open at once without waiting for a writer; it counts as a reader.
        self.fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def writer_closes(self):
        closes = 0
        try:
            events = os.read(self.watch, 65536)
        except BlockingIOError:
            events = b""
        os.close(self.watch)
        while events:
            _, mask, _, length = struct.unpack_from("iIII", events)
            closes += bool(mask & IN_CLOSE_WRITE)
            events = events[16 + length:]
        return closes

    def read(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        while poller.poll(60000):
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                break
            self.bytes += chunk
        os.close(self.fd)

    def got(self, expected):
        def after(folder):
            self.thread.join(10)
            problems = []
            if self.bytes != expected:
                problems.append(f"the FIFO's reader got {len(self.bytes)} bytes before its end "
                                f"of file, expected {len(expected)}")
            closes = self.writer_closes()
            if closes != 1:
                problems.append(f"the FIFO was opened for writing and closed {closes} times, "
                                "expected once")
            return problems
        return after


def sticky_folder_with_a_file_of_nobody(name, data):
    """The folder is world-writable and sticky, like /tmp, and `name` in it
    belongs to another user; the system then refuses to open that file with
    O_CREAT (fs.protected_regular, set for the run and put back after)."""
    state = {}

    def setup(folder):
        if os.geteuid() != 0:
            raise Skip("the file of another user needs root")
        with open("/proc/sys/fs/protected_regular") as f:
            state["was"] = f.read().strip()
        with open("/proc/sys/fs/protected_regular", "w") as f:
            f.write("1")
        os.chmod(folder, 0o1777)
        existing(name, data, 0o666)(folder)
        os.chown(os.path.join(folder, name), NOBODY, NOBODY)

    def after(folder):
        with open("/proc/sys/fs/protected_regular", "w") as f:
            f.write(state.get("was", "0"))
        return []
    return setup, after


def in_sub(*names):
    def setup(folder):
        os.mkdir(os.path.join(folder, "sub"))
        for name in names:
            os.rename(os.path.join(folder, name), os.path.join(folder, "sub", name))
    return setup


FIFO_PIECE = FifoReader("DATA.ab")
LINKED_FIFO_PIECE = FifoReader("elsewhere/fifo")
STICKY_SETUP, STICKY_AFTER = sticky_folder_with_a_file_of_nobody("DATA.ab", b"theirs")

# What a piece is opened as, and when: only once a byte is there for it, the
# one way that the system guards, and with the folder of every piece held.
PIECE_ROWS = [
    example_run("a FIFO with a reader where a piece goes", FIFO_PIECE.setup, 0, "",
                [PIECES[0], PIECES[2]], after=FIFO_PIECE.got(EXAMPLE[20000:40000])),
    example_run("a link to a FIFO with a reader where a piece goes",
                lambda folder: (LINKED_FIFO_PIECE.setup(folder),
                                link("DATA.ab", "elsewhere/fifo")(folder)), 0, "",
                [PIECES[0], PIECES[2]], after=LINKED_FIFO_PIECE.got(EXAMPLE[20000:40000])),
    example_run("another user's file where a piece goes, in a sticky folder", STICKY_SETUP, 1,
                TOO_MANY_FILES.format("DATA.ab"), PIECES[:1], after=STICKY_AFTER),
    # A piece made by this run that took no byte is removed.
    example_run("a file-size limit of no byte", None, 1, FULL, [],
                limits={resource.RLIMIT_FSIZE: 0}),
    # A name that leads to a standard stream the caller closed names nothing.
    Run("/dev/stdin with standard input closed", ["/dev/stdin", "10"], {}, 1,
        "Error: unable to open '/dev/stdin'", [], closed=(0,)),
    Run("/dev/stdout with standard output closed", ["/dev/stdout", "10"], {}, 1,
        "Error: unable to open '/dev/stdout'", [], closed=(1,)),
    example_run("a piece name that leads to standard output, closed", link("DATA.ab", "/dev/stdout"),
                1, TOO_MANY_FILES.format("DATA.ab"), PIECES[:1], closed=(1,)),
    # A link to nothing makes its target, which is then the run's own: one
    # that took no byte is removed, and the link stays.
    example_run("a link to nothing where a piece goes, on a full disk", lambda folder: (
        os.mkdir(os.path.join(folder, "full")), link("DATA.ab", "full/target")(folder)), 1, FULL,
        PIECES[:1], tmpfs=(pages(50000) * PAGE + pages(20000) * PAGE, 16)),
] + [
    # The pieces' folder is held from the first piece name on; when it
    # cannot be, or a piece cannot be opened beside it, no piece is made
    # by its path instead.
    Run(f"{limit} file descriptors, the pieces in a folder", ["sub/DATA.ZIP", "20000"],
        {"DATA.ZIP": EXAMPLE}, 1, TOO_MANY_FILES.format("sub/DATA.aa"), [], in_sub("DATA.ZIP"),
        limits={resource.RLIMIT_NOFILE: limit})
    for limit in (4, 5)
]

FAULTS = [
    example_run("disk full at the first piece", link("DATA.aa", "/dev/full"), 1, FULL, []),
    example_run("disk full at a later piece", link("DATA.ab", "/dev/full"), 1, FULL, PIECES[:1]),
    example_run("disk full at the small last piece", link("DATA.ac", "/dev/full"), 1, FULL,
             PIECES[:2]),
    Run("file-size limit in the middle of a piece", ["DATA.ZIP", "40000"], {"DATA.ZIP": EXAMPLE},
        1, FULL, [("DATA.aa", EXAMPLE[:30000])], limits={resource.RLIMIT_FSIZE: 30000}),
    example_run("too few file descriptors for a piece", None, 1,
             TOO_MANY_FILES.format("DATA.aa"), [], limits={resource.RLIMIT_NOFILE: 4}),
    Run("a directory as input", ["FOLDER.D", "10"], {}, 1, "Error: unable to read 'FOLDER.D'",
        [], make_dir("FOLDER.D")),
    example_run("a directory where a piece goes", make_dir("DATA.ab"), 1,
             TOO_MANY_FILES.format("DATA.ab"), PIECES[:1]),
    example_run("a FIFO without a reader where a piece goes",
             lambda folder: os.mkfifo(os.path.join(folder, "DATA.ab")), 1,
             TOO_MANY_FILES.format("DATA.ab"), PIECES[:1]),
    example_run("a read-only piece", existing("DATA.ab", b"keep", 0o444), 1,
             TOO_MANY_FILES.format("DATA.ab"), PIECES[:1], unprivileged=True),
    example_run("an existing writable piece is overwritten",
             existing("DATA.aa", b"old" * 10000, 0o644), 0, "", PIECES),
    # An existing piece is written over from its start and cut at its close,
    # so that a run that fails or is stopped leaves none of the old bytes.
    Run("a file-size limit in an existing longer piece", ["DATA.ZIP", "40000"],
        {"DATA.ZIP": EXAMPLE}, 1, FULL, [("DATA.aa", EXAMPLE[:30000])],
        existing("DATA.aa", b"old" * 20000, 0o644), limits={resource.RLIMIT_FSIZE: 30000}),
    Run("SIGTERM in an existing longer piece", ["SLOW.IN", "100000"], {}, -signal.SIGTERM, "",
        [("SLOW.aa", SLOW)], existing("SLOW.aa", b"old" * 30000, 0o644), fifo=("SLOW.IN", SLOW),
        signal=signal.SIGTERM),
    # Whatever the names decide is refused before the first piece, when the
    # size of the input tells which names the run needs.
    example_run("the input under a piece name by hard link", hard_link("DATA.ab", "DATA.ZIP"), 1,
             "Error: piece 'DATA.ab' is the input file", []),
    example_run("the input under a piece name by symbolic link", link("DATA.aa", "DATA.ZIP"), 1,
             "Error: piece 'DATA.aa' is the input file", []),
    Run("a FIFO as input", ["PIPE.IN", "20000"], {}, 0, "", pieces_of("PIPE", EXAMPLE, 20000),
        fifo=("PIPE.IN", EXAMPLE)),
    Run("677 one-byte pieces from a FIFO", ["PIPE.IN", "1"], {}, 1,
        "Error: 'PIPE.IN' needs more than 676 pieces of 1 bytes", pieces_of("PIPE", EXAMPLE[:676], 1),
        fifo=("PIPE.IN", EXAMPLE[:677])),
    example_run("standard input is left alone", None, 0, "", PIECES, stdin=b"the caller's input"),
    Run("the input under a later piece's name", ["X.ab", "10"], {"X.ab": pattern(30)}, 1,
        "Error: piece 'X.ab' is the input file", []),
    Run("the input under a name the run never reaches", ["X.ad", "10"], {"X.ad": pattern(30)}, 0,
        "", pieces_of("X", pattern(30), 10)),
    # 300000 bytes at 1000 need 300 names, big.gz (piece 181) among them.
    Run("the input among the names of a long run", ["big.gz", "1000"],
        {"big.gz": pattern(300000)}, 1, "Error: piece 'big.gz' is the input file", []),
    Run("the input beyond the names of a short run", ["big.gz", "100000"],
        {"big.gz": pattern(300000)}, 0, "", pieces_of("big", pattern(300000), 100000)),
    # A piece name that is a file made earlier in the run would overwrite it.
    example_run("two piece names hard-linked", lambda folder: (
        existing("DATA.aa", b"old", 0o644)(folder), hard_link("DATA.ab", "DATA.aa")(folder)), 1,
        "Error: piece 'DATA.ab' is also piece 'DATA.aa'", []),
    example_run("a piece name linked to a later one", link("DATA.aa", "DATA.ab"), 1,
        "Error: piece 'DATA.ab' is also piece 'DATA.aa'", [("DATA.ab", PIECES[0][1])]),
    # DATA.aa is made new by the run; the link that leads to it comes later.
    example_run("a piece name linked to an earlier one", link("DATA.ab", "DATA.aa"), 1,
        "Error: piece 'DATA.ab' is also piece 'DATA.aa'", [PIECES[0]]),
    Run("two piece names hard-linked, from a FIFO", ["PIPE.IN", "20000"], {}, 1,
        "Error: piece 'PIPE.ab' is also piece 'PIPE.aa'",
        [("PIPE.aa", EXAMPLE[:20000]), ("PIPE.ab", EXAMPLE[:20000])],  # one file, two names
        lambda folder: (existing("PIPE.aa", b"old", 0o644)(folder),
                        hard_link("PIPE.ab", "PIPE.aa")(folder)),
        fifo=("PIPE.IN", EXAMPLE)),
] + PIECE_ROWS + [
    # A tmpfs just large enough for the input and a number of pages more:
    # it counts whole pages, so a piece gets exactly the pages left.
    # A piece that this run made and that took no byte is removed.
    example_run("tmpfs full at the first write", None, 1, FULL, [],
             tmpfs=(pages(50000) * PAGE, 16)),
    example_run("tmpfs full in the middle of a piece", None, 1, FULL,
             [PIECES[0], ("DATA.ab", EXAMPLE[20000:20000 + 2 * PAGE])],
             tmpfs=((pages(50000) + pages(20000) + 2) * PAGE, 16)),
    # A piece is moved by the kernel where it can (a transfer): the disk runs
    # out there.
    Run("tmpfs full in the middle of a piece, in a transfer", ["DATA.ZIP", "40000"],
        {"DATA.ZIP": EXAMPLE}, 1, FULL, [("DATA.aa", EXAMPLE[:6 * PAGE])],
        tmpfs=((pages(50000) + 6) * PAGE, 16)),
    example_run("tmpfs full in the small last piece", None, 1, FULL,
             PIECES[:2] + [("DATA.ac", EXAMPLE[40000:40000 + 2 * PAGE])],
             tmpfs=((pages(50000) + 2 * pages(20000) + 2) * PAGE, 16)),
    example_run("tmpfs with not a page to spare", None, 0, "", PIECES,
             tmpfs=((pages(50000) + 2 * pages(20000) + pages(10000)) * PAGE, 16)),
    # Inodes for the root, the input and one piece: the directory is full.
    example_run("tmpfs without an inode for the next piece", None, 1,
             TOO_MANY_FILES.format("DATA.ab"), PIECES[:1], tmpfs=(1 << 20, 3)),
] + [
    Run(f"{signal.Signals(s).name} during a slow pipe", ["SLOW.IN", "100000"], {}, -s, "",
        [("SLOW.aa", SLOW)], fifo=("SLOW.IN", SLOW), signal=s)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
] + [
    # With a standard stream closed, a file that the program opens would take
    # its number, and a message for the error stream would land in a piece.
    Run(f"standard streams {closed} closed", ["SLOW.IN", "100000"], {}, -signal.SIGTERM, "",
        [("SLOW.aa", SLOW)], fifo=("SLOW.IN", SLOW), signal=signal.SIGTERM, closed=closed)
    for closed in ((0, 2), (1, 2), (0, 1, 2))
]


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


def close_failure_run(carvex, work, name, failing_close, status, stderr, kept):
    """Splits EXAMPLE at 20000 into the FUSE file system whose close of
    `failing_close` fails; `kept` are the pieces that must exist after."""
    if os.geteuid() != 0:
        raise Skip("mounting a FUSE file system here needs root")
    if not os.path.exists("/dev/fuse"):
        raise Skip("this machine has no /dev/fuse")
    folder = tempfile.mkdtemp(prefix="close-", dir=work)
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
        return name, [f"cannot mount the FUSE file system: {failure}"]
    server = threading.Thread(target=fs.serve, args=(device,), daemon=True)
    server.start()
    try:
        process = subprocess.run([carvex, "fs/DATA.ZIP", "20000"], cwd=folder,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                 preexec_fn=default_signals)
    except subprocess.TimeoutExpired:
        return name, ["still running after 60 s"]
    finally:
        libc.umount2(os.fsencode(mount_point), 2)    # MNT_DETACH
        server.join(10)
        os.close(device)
    problems = []
    if process.returncode != status:
        problems.append(f"status {process.returncode}, expected {status}")
    if process.stdout:
        problems.append(f"standard output not empty: {process.stdout[:80]!r}")
    if process.stderr.decode("latin-1") != stderr:
        problems.append(f"standard error {process.stderr[:200]!r}, expected {stderr!r}")
    with open(source, "rb") as f:
        if f.read() != EXAMPLE:
            problems.append("the input was changed")
    held = {piece: bytes(data) for piece, data in fs.files.items()}
    if held != dict(kept):
        problems.append(f"the file system holds {sorted((n, len(d)) for n, d in held.items())}, "
                        f"expected {sorted((n, len(d)) for n, d in kept)}")
    if fs.closes != [piece for piece, _ in kept]:
        problems.append(f"closes {fs.closes}, expected one for each piece in turn")
    if not problems:
        shutil.rmtree(folder, ignore_errors=True)
    return name, problems


CLOSE_FAILURES = [
    ("a FUSE file system that fails no close", None, 0, "", PIECES),
    ("disk full only at the close of the first piece (FUSE)", "DATA.aa", 1, FULL, PIECES[:1]),
    ("disk full only at the last close (FUSE)", "DATA.ac", 1, FULL, PIECES),
]


# --- signals at random moments of a slow pipe ------------------------------

STORM_RUNS = 40        # for each of the three signals


class Feeder:
    """Feeds a FIFO slowly with random bytes, in chunks of random sizes at
    random intervals, and counts exactly the bytes that the pipe took; the
    bytes still in the pipe after the reader died were never read."""

    def __init__(self, path, data, rng, flood):
        self.path, self.data = path, data
        if flood:   # the pipe kept full: the program never waits for a byte
            self.sizes, self.pauses = [65536], [0]
        else:
            self.sizes = [rng.choice((1, rng.randint(1, 512), rng.randint(1, 65536)))
                          for _ in range(4096)]
            self.pauses = [rng.choice((0, 0, rng.random() * 0.003)) for _ in range(4096)]
        self.accepted = 0
        self.fd = None
        self.opened = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.feed, daemon=True)
        self.thread.start()

    def feed(self):
        # Opened without blocking so that a reader that never comes (the
        # program killed before it opened the FIFO) does not hold us.
        while self.fd is None and not self.stop.is_set():
            try:
                self.fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.001)
        self.opened.set()
        step = 0
        while self.fd is not None and not self.stop.is_set() and self.accepted < len(self.data):
            size = self.sizes[step % len(self.sizes)]
            try:
                self.accepted += os.write(self.fd, self.data[self.accepted:self.accepted + size])
            except BlockingIOError:
                time.sleep(0.0005)
                continue
            except BrokenPipeError:
                return      # the reader is gone; the pipe took nothing more
            time.sleep(self.pauses[step % len(self.pauses)])
            step += 1

    def finish(self):
        """Stops feeding and returns the bytes left unread in the pipe."""
        self.stop.set()
        self.thread.join(10)
        if self.fd is None:
            return b""
        left = b""
        reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            while True:
                try:
                    chunk = os.read(reader, 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                left += chunk
        finally:
            os.close(reader)
            os.close(self.fd)
        return left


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
    folder = tempfile.mkdtemp(prefix="storm-", dir=work)
    fifo = os.path.join(folder, "SLOW.IN")
    os.mkfifo(fifo)
    process = subprocess.Popen([carvex, "SLOW.IN", str(maxlen)], cwd=folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=default_signals)
    feeder = Feeder(fifo, data, rng, flood)
    if flood:
        feeder.opened.wait(10)
    time.sleep(delay)
    process.send_signal(sig)
    try:
        out, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    left = feeder.finish()
    read = data[:feeder.accepted - len(left)]

    problems = []
    if process.returncode != -sig:
        problems.append(f"status {process.returncode}, expected death by {sig.name}")
    if out or err:
        problems.append(f"output {out[:80]!r}, error {err[:200]!r}")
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
    what = (f"{sig.name} after {delay * 1000:.1f} ms of a {'full' if flood else 'slow'} pipe, "
            f"maxlen {maxlen}: "
            f"{feeder.accepted} bytes fed, {len(left)} unread, {len(names)} pieces")
    if not problems:
        shutil.rmtree(folder, ignore_errors=True)
    return what, problems


def storm(carvex, work):
    seed = int(os.environ.get("CARVEX_SIGNAL_SEED", random.SystemRandom().randrange(1 << 32)))
    print(f"seed {seed} (CARVEX_SIGNAL_SEED={seed} repeats this run)")
    rng = random.Random(seed)
    results = []
    for n in range(STORM_RUNS):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            results.append(storm_run(carvex, work, rng, sig))
    return results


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
    name = "input over 4 GiB at maxlen 2147483647"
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
        started = time.monotonic()
        process = subprocess.run([carvex, "HUGE.IMG", str(HUGE_MAXLEN)], cwd=folder,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        seconds = time.monotonic() - started
        problems = []
        if process.returncode != 0 or process.stdout or process.stderr:
            problems.append(f"status {process.returncode}, output {process.stdout[:80]!r}, "
                            f"error {process.stderr[:200]!r}")
        sizes = [HUGE_MAXLEN, HUGE_MAXLEN, HUGE_SIZE - 2 * HUGE_MAXLEN]
        pieces = ["HUGE.aa", "HUGE.ab", "HUGE.ac"]
        if sorted(os.listdir(folder)) != ["HUGE.IMG"] + pieces:
            problems.append(f"the folder holds {sorted(os.listdir(folder))}")
        else:
            start = 0
            for piece, size in zip(pieces, sizes):
                held = os.path.getsize(os.path.join(folder, piece))
                if held != size:
                    problems.append(f"{piece} holds {held} bytes, expected {size}")
                elif subprocess.run(["cmp", "-s", "-i", f"{start}:0", "-n", str(size), path,
                                     piece], cwd=folder).returncode != 0:
                    problems.append(f"{piece} differs from the input at {start}")
                start += size
        after = os.stat(path)
        if (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
            problems.append("the input was changed")
        print(f"       {HUGE_SIZE} bytes split in {seconds:.1f} s")
        return [(name, problems)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    carvex = os.path.abspath(sys.argv[1])
    table = sys.argv[2] if len(sys.argv) > 2 else "cases"
    work = tempfile.mkdtemp(prefix=f"carvex-{table}-")
    os.chmod(work, 0o755)
    in_ci = bool(os.environ.get("CI"))
    passed = failed = skipped = 0

    def report(name, problems):
        nonlocal passed, failed
        print(("FAIL " if problems else "ok   ") + name)
        for problem in problems:
            print("       " + problem)
        failed += bool(problems)
        passed += not problems

    def skip(name, reason):
        nonlocal skipped
        if in_ci:
            report(name, [f"cannot be arranged in CI: {reason}"])
        else:
            print(f"skip {name}: {reason}")
            skipped += 1

    if table == "signals":
        results = storm(carvex, work)
    elif table == "huge":
        try:
            results = huge(carvex, work)
        except Skip as reason:
            results = []
            skip("input over 4 GiB", str(reason))
    else:
        runs = ([Run(c.name, c.args, c.files, c.status, c.stderr, c.pieces)
                 for c in CASES if c.where in ("both", "host")]
                if table == "cases" else FAULTS)
        results = []
        for run in runs:
            try:
                results.append((run.name, execute(carvex, run, work)))
            except Skip as reason:
                skip(run.name, str(reason))
        if table == "faults":
            for row in CLOSE_FAILURES:
                try:
                    results.append(close_failure_run(carvex, work, *row))
                except Skip as reason:
                    skip(row[0], str(reason))
    for name, problems in results:
        report(name, problems)
    if not failed:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed"
          + (f", {skipped} skipped" if skipped else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
