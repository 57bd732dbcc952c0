"""What every runner of the real program shares: the bytes of the inputs and
the pieces they must give, a folder's snapshot and its comparison, the
fixtures that arrange a fault for real (a FIFO feeder, a small tmpfs, links,
a full disk, limits), one record of a run and one check of it, and one
reporter with one skip rule.

The skip rule: a row that cannot be arranged on this machine raises Skip.
On CI (CI=true) such a row fails; elsewhere it counts as skipped, never as
passed, and the runner ends with status 77 (CTest's skip) when something was
skipped and nothing failed.
"""

import contextlib
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

SKIP_STATUS = 77
NOBODY = 65534
PAGE = os.sysconf("SC_PAGE_SIZE")


class Skip(Exception):
    """A row that cannot be arranged on this machine; the text says why."""


def in_ci():
    return os.environ.get("CI", "").lower() in ("true", "1", "yes")


# --- the bytes of the inputs, and the pieces they must give ------------------

USAGE_TAIL = ("filename -- the file to be split apart\n"
              "maxlen   -- maximum length of output file(s).\n")
FULL = "Error: write failed. Disk full?"
TOO_MANY_FILES = "Error: unable to open '{}'. Too many open files?"


def usage(maxlen):
    return f"Usage: carvex filename [maxlen={maxlen}]\n" + USAGE_TAIL


def changed(name):
    return f"Error: '{name}' changed while it was being split"


def pattern(size, seed=1):
    """Bytes that differ from block to block, so that a lost, doubled or
    shifted byte shows."""
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


def suffix(n):
    return chr(ord("a") + n // 26) + chr(ord("a") + n % 26)


def pieces_of(base, data, maxlen):
    """The pieces that a split of `data` must give: [(name, bytes), ...]."""
    return [(f"{base}.{suffix(i // maxlen)}", data[i:i + maxlen])
            for i in range(0, len(data), maxlen)]


EXAMPLE = pattern(50000)                    # at 20000: DATA.aa, DATA.ab, DATA.ac of 10000
PIECES = pieces_of("DATA", EXAMPLE, 20000)
SLOW = pattern(30000, seed=3)               # fed through a FIFO that is held open


def pages(size):
    """The pages that a file of `size` bytes takes on a tmpfs."""
    return -(-size // PAGE)


# --- a folder's snapshot and its comparison ---------------------------------

def snapshot(folder, prefix=""):
    """What a folder holds, flat: relative path -> bytes, ("link", target),
    ("dir",) or ("special",). A link is not followed."""
    held = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            held[prefix + name] = ("link", os.readlink(path))
        elif os.path.isdir(path):
            held[prefix + name + "/"] = ("dir",)
            held.update(snapshot(path, prefix + name + "/"))
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                held[prefix + name] = f.read()
        else:
            held[prefix + name] = ("special",)
    return held


def held_problems(after, expected):
    """What a folder holds, `after` (as snapshot() shows it), must be exactly
    `expected`."""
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


def folder_problems(folder, expected):
    return held_problems(snapshot(folder), expected)


# --- fixtures ----------------------------------------------------------------

WHY_NOT = {"root": "this needs root", "tmpfs": "mounting a small tmpfs needs root",
           "unprivileged": "a run as an ordinary user needs setpriv here",
           "nocase": "names here do not ignore case"}


def require(needs, have):
    """Raises Skip unless the machine has everything in `needs`."""
    missing = sorted(set(needs) - set(have))
    if missing:
        raise Skip("; ".join(WHY_NOT.get(n, f"this machine has no {n}") for n in missing))


def need_root(what):
    if os.geteuid() != 0:
        raise Skip(f"{what} needs root")


@contextlib.contextmanager
def tmpfs(folder, size, inodes=None):
    """`folder` is a tmpfs of `size` bytes (and `inodes` inodes) while the
    block runs."""
    need_root("mounting a small tmpfs")
    options = f"size={size},mode=0755" + (f",nr_inodes={inodes}" if inodes else "")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "carvex-test", folder],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        raise Skip(f"mount of a small tmpfs failed: {mounted.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", folder], check=True)


def write_file(folder, name, data, mode=None):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def arrange(folder, case, name=lambda n: n):
    """Lays out a row of the table in `folder`: its files, symbolic and hard
    links, folders, FIFOs without a writer, modes, and the FIFO that feeds
    the input. `name` maps a name of the table to the system's spelling."""
    for n, data in case.files.items():
        write_file(folder, name(n), data)
    for n in case.dirs:
        os.makedirs(os.path.join(folder, name(n)))
    for n, target in case.links.items():
        os.symlink(name(target) if not target.startswith("/") else target,
                   os.path.join(folder, name(n)))
    for n, target in case.hard_links.items():
        os.link(os.path.join(folder, name(target)), os.path.join(folder, name(n)))
    for n in case.fifos:
        os.mkfifo(os.path.join(folder, name(n)))
    for n, mode in case.modes.items():
        os.chmod(os.path.join(folder, name(n)), mode)
    if case.feed:
        os.mkfifo(os.path.join(folder, name(case.feed[0])))


class Feeder:
    """Writes `chunks` ([(bytes, pause after)]) into the FIFO at `path` from a
    thread and counts exactly the bytes that the pipe took; with `hold_open`
    the FIFO stays open after the last byte until finish(), so that the
    program waits for more. The FIFO is opened without blocking, so that a
    reader that never comes (a program killed before it opened it) does not
    hold the thread; or, `wait_for_reader`, once the reader has opened it:
    under wine the program saw an empty input when the writer came first."""

    def __init__(self, path, chunks, hold_open=False, wait_for_reader=False):
        self.path, self.chunks, self.hold_open = path, chunks, hold_open
        self.wait_for_reader = wait_for_reader
        self.accepted = 0
        self.fd = None
        self.opened = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.feed, daemon=True)
        self.thread.start()

    def feed(self):
        if self.wait_for_reader:
            fd = os.open(self.path, os.O_WRONLY)   # finish() opens it to let this go
            if self.stop.is_set():
                os.close(fd)
                return
            self.fd = fd
        while self.fd is None and not self.stop.is_set():
            try:
                self.fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.001)
        self.opened.set()
        for data, pause in self.chunks:
            sent = 0
            while self.fd is not None and sent < len(data) and not self.stop.is_set():
                try:
                    wrote = os.write(self.fd, data[sent:])
                except BlockingIOError:
                    time.sleep(0.0005)
                    continue
                except BrokenPipeError:
                    return      # the reader is gone; the pipe took nothing more
                sent += wrote
                self.accepted += wrote
            if self.stop.wait(pause) if pause else self.stop.is_set():
                return
        if not self.hold_open:
            self.close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def finish(self):
        """Stops feeding and returns the bytes left unread in the pipe."""
        self.stop.set()
        if self.wait_for_reader and self.fd is None:
            try:    # lets a writer that waits for a reader go
                os.close(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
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
            self.close()
        return left


def wait_until(predicate, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def joined_start(folder, names, length):
    """The first `length` bytes of the pieces `names`, joined."""
    held = b""
    for n in names:
        try:
            with open(os.path.join(folder, n), "rb") as f:
                held += f.read(length - len(held))
        except FileNotFoundError:
            break
    return held


LIMITS = {"fsize": resource.RLIMIT_FSIZE, "nofile": resource.RLIMIT_NOFILE}


def child_setup(limits=None, closed=(), umask=None):
    """What the child does before the program starts: the break signals and
    SIGPIPE at their defaults (a shell ignores SIGINT in a background job,
    Python ignores SIGPIPE, and the program keeps a signal that it finds
    ignored), limits ({"fsize"|"nofile": n}), closed standard streams, and
    a umask."""
    def apply():
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            signal.signal(s, signal.SIG_DFL)
        for what, value in (limits or {}).items():
            resource.setrlimit(LIMITS[what], (value, value))
        for stream in closed:
            os.close(stream)
        if umask is not None:
            os.umask(umask)
    return apply


def as_nobody(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]


# --- one record of a run, and one check of it --------------------------------

@dataclass
class Ran:
    status: int        # as the runner sees it: minus a signal on Linux
    out: bytes
    err: bytes
    seconds: float
    timed_out: bool = False


def start(command, folder, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, **setup):
    process = subprocess.Popen(command, cwd=folder, stdin=stdin, stdout=subprocess.PIPE,
                               stderr=stderr, preexec_fn=child_setup(**setup))
    process.started = time.monotonic()
    return process


def finish(process, timeout=120):
    timed_out = False
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        process.kill()
        out, err = process.communicate()
    return Ran(process.returncode, out or b"", err or b"",
               time.monotonic() - process.started, timed_out)


def run(command, folder, timeout=120, **options):
    return finish(start(command, folder, **options), timeout)


def check(ran, status, stderr, timeout=120):
    """The run ended by itself with `status`, wrote `stderr` (bytes; None:
    not looked at) and nothing on standard output."""
    problems = [f"still running after {timeout} s"] if ran.timed_out else []
    if ran.status != status:
        problems.append(f"status {ran.status}, expected {status}")
    if ran.out:
        problems.append(f"standard output not empty: {ran.out[:80]!r}")
    if stderr is not None and ran.err != stderr:
        problems.append(f"standard error {ran.err[:300]!r}, expected {stderr[:300]!r}")
    return problems


# --- one reporter -----------------------------------------------------------

class Reporter:
    """Prints each row as it ends and one closing line; close() gives the
    exit status: 1 if a row failed, 77 if one was skipped, else 0."""

    def __init__(self, work=None):
        self.passed = self.failed = self.skipped = 0
        self.work = work
        self.began = time.monotonic()

    def result(self, name, problems):
        print(("FAIL " if problems else "ok   ") + name, flush=True)
        for problem in problems:
            print("       " + problem)
        if problems:
            self.failed += 1
        else:
            self.passed += 1

    def skip(self, name, reason):
        if in_ci():
            self.result(name, [f"cannot be arranged on CI: {reason}"])
        else:
            print(f"skip {name}: {reason}", flush=True)
            self.skipped += 1

    def row(self, name, attempt):
        """Runs attempt() -> problems, as one row."""
        try:
            problems = attempt()
        except Skip as reason:
            self.skip(name, str(reason))
            return
        self.result(name, problems)

    def close(self):
        print(f"{self.passed} passed, {self.failed} failed, {self.skipped} skipped "
              f"in {time.monotonic() - self.began:.1f} s")
        if self.work and not self.failed:
            shutil.rmtree(self.work, ignore_errors=True)
        return 1 if self.failed else SKIP_STATUS if self.skipped else 0


def work_folder(prefix, where=None):
    work = tempfile.mkdtemp(prefix=prefix, dir=where)
    os.chmod(work, 0o755)
    return work
