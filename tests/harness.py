"""What every runner of the real program shares: the bytes of the inputs and
the pieces they must give, a folder's snapshot and its comparison, the
fixtures that arrange a fault for real (a FIFO feeder, a small tmpfs, links,
a full disk, limits, a machine-wide setting), the command line that runs the
program, one record of a run and one check of it, one folder per case, and
one reporter with one skip rule.

The skip rule: a row that cannot be arranged on this machine raises Skip.
On CI (CI=true) such a row fails; elsewhere it counts as skipped, never as
passed, and the runner ends with status 77 (CTest's skip) when something was
skipped and nothing failed. A row that this build or this way of running
cannot show at all (a way of moving bytes that the build leaves out, the
program's own system calls under an emulator) raises NotHere: it is left out
with one line that says why, neither passed nor skipped, also on CI.

Emulated runs: CARVEX_EMULATOR, when set and not empty, is a command prefix
that runs a Linux program of another processor (for example
`qemu-aarch64 -L /usr/aarch64-linux-gnu`), split as a shell splits words.
program() puts it before the program wherever a runner starts it. Under an
emulator, strace sees the emulator's own calls rather than the program's, so
the rows that watch or hold the program's system calls call native_only()
and are left out.
"""

import contextlib
import os
import re
import resource
import shlex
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


class NotHere(Exception):
    """A row that this build, or this way of running the program, cannot
    show; the text says why. Not a skip: it is left out, also on CI."""


def in_ci():
    return os.environ.get("CI", "").lower() in ("true", "1", "yes")


# --- the command line that runs the program ----------------------------------

EMULATOR = shlex.split(os.environ.get("CARVEX_EMULATOR", ""))


def program(path):
    """The command that runs the Linux program at `path`, to be followed by
    its arguments: the emulator of CARVEX_EMULATOR first, when one is set."""
    return [*EMULATOR, os.path.abspath(path)]


def native_only(what):
    """Raises NotHere under an emulator: `what` needs strace to see the
    program's own calls, and strace would see the emulator's."""
    if EMULATOR:
        raise NotHere(f"{what}; under CARVEX_EMULATOR strace sees the emulator's calls")


def strace_or_skip():
    """The path of strace for a row that watches the program's calls."""
    native_only("this row watches the program's system calls")
    strace = shutil.which("strace")
    if not strace:
        raise Skip("no strace here")
    return strace


# The calls of one kind under every name that a processor or a C library
# gives them: 32-bit systems have ftruncate64, _llseek, fcntl64 and
# sendfile64, and some C libraries open with open where others use openat.
CALL_FAMILIES = {"open": ("open", "openat"), "ftruncate": ("ftruncate", "ftruncate64"),
                 "lseek": ("lseek", "_llseek", "llseek"), "fcntl": ("fcntl", "fcntl64"),
                 "sendfile": ("sendfile", "sendfile64")}
FAMILY_OF = {name: family for family, names in CALL_FAMILIES.items() for name in names}


def strace_set(*families):
    """A strace syscall set (for trace= or inject=) that names every call of
    the families, a name this processor lacks marked as one that may be."""
    names = []
    for family in families:
        names += ["?" + name for name in CALL_FAMILIES.get(family, (family,))]
    return ",".join(names)


def call_family(name):
    return FAMILY_OF.get(name, name)


OPEN_LINE = re.compile(r'(?:openat\((?:AT_FDCWD|\d+), |open\()"([^"]*)", ([A-Z0-9_|]+)'
                       r'(?:, 0\d*)?\) += (-?\d+)')


def opened(line):
    """(path, flags as a set, result) of a line of strace that shows an open
    or an openat, or None: the flags as a set, as 32-bit systems add
    O_LARGEFILE and C libraries order them as they please."""
    m = OPEN_LINE.match(line)
    return m and (m.group(1), set(m.group(2).split("|")), int(m.group(3)))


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


def as_nobody(command, user=NOBODY):
    """`command` run as the ordinary user `user` (nobody), with no group of
    root's: the one spelling of setpriv for every runner."""
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]


GUARDIAN_SECONDS = 10


@contextlib.contextmanager
def machine_setting(path, value):
    """A setting of the whole machine (a file such as
    /proc/sys/fs/protected_regular) holds `value` while the block runs, and
    its old value again afterwards, even when this process is killed (SIGKILL
    included): a guardian, forked before the change and then on its own (a
    session of its own, no longer this process's child, so that a kill of
    this process tree leaves it), waits for the end of a pipe whose one
    writer is this process, and the kernel closes that pipe at any death.
    Take it only under a CTest RESOURCE_LOCK and RUN_SERIAL."""
    need_root("changing a setting of the whole machine")
    with open(path) as f:
        was = f.read().strip()
    reader, writer = os.pipe()          # neither is inherited by the programs run
    middle = os.fork()
    if middle == 0:                     # forks the guardian and leaves it to init
        try:
            os.setsid()
            if os.fork() == 0:
                guard(path, was, reader)
        finally:
            os._exit(0)
    os.waitpid(middle, 0)
    os.close(reader)
    try:
        with open(path, "w") as f:
            f.write(str(value))
        yield was
    finally:
        os.close(writer)                # the guardian puts it back
        if not wait_until(lambda: open(path).read().strip() == was, GUARDIAN_SECONDS):
            with open(path, "w") as f:
                f.write(was)
            raise AssertionError(f"the guardian did not put {path} back to {was}")


def guard(path, was, reader):
    """The guardian: no stream, no signal of the terminal; at the end of the
    pipe, the old value goes back."""
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(s, signal.SIG_IGN)
    null = os.open(os.devnull, os.O_RDWR)
    for stream in (0, 1, 2):
        os.dup2(null, stream)
    os.closerange(3, reader)
    os.closerange(reader + 1, 65536)
    while True:
        try:
            if not os.read(reader, 1):
                break
        except InterruptedError:
            continue
    with open(path, "w") as f:
        f.write(was)
    os._exit(0)


# --- one record of a run, and one check of it --------------------------------

@dataclass
class Ran:
    status: int        # as the runner sees it: minus a signal on Linux
    out: bytes
    err: bytes
    seconds: float
    timed_out: bool = False


# LeakSanitizer cannot work in a program that strace or prlimit watches.
QUIET_LEAKS = {"ASAN_OPTIONS": "detect_leaks=0"}


def start(command, folder, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=None,
          **setup):
    """Starts `command` in `folder`; `env` adds to the environment, `setup`
    goes to child_setup()."""
    process = subprocess.Popen(command, cwd=folder, stdin=stdin, stdout=subprocess.PIPE,
                               stderr=stderr, env=dict(os.environ, **env) if env else None,
                               preexec_fn=child_setup(**setup))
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
        self.passed = self.failed = self.skipped = self.not_here = 0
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

    def expect(self, name, holds, problem="not so"):
        """One row that is a single claim: it holds, or `problem`."""
        self.result(name, [] if holds else [problem])

    def left_out(self, name, reason):
        print(f"n/a  {name}: {reason}", flush=True)
        self.not_here += 1

    def folder(self, where, prefix):
        """A case folder (case_folder()) kept when a row fails within."""
        failed = self.failed
        return case_folder(where, prefix, kept=lambda: self.failed > failed)

    def places(self, prefix):
        """(name, case folder) on the build folder's disk and on tmpfs, each
        made as it is entered."""
        yield "disk", self.folder(os.getcwd(), prefix + "-")
        if os.path.isdir("/dev/shm"):
            yield "tmpfs", self.folder("/dev/shm", "carvex-" + prefix + "-")

    def row(self, name, attempt):
        """Runs attempt() -> problems, as one row."""
        try:
            problems = attempt()
        except Skip as reason:
            self.skip(name, str(reason))
            return
        except NotHere as reason:
            self.left_out(name, str(reason))
            return
        self.result(name, problems)

    def attempt(self, name, attempt):
        """Runs attempt() for the rows it reports itself; a Skip or NotHere
        that it raises counts as one row called `name`."""
        try:
            attempt()
        except Skip as reason:
            self.skip(name, str(reason))
        except NotHere as reason:
            self.left_out(name, str(reason))

    def close(self):
        left_out = f", {self.not_here} left out" if self.not_here else ""
        print(f"{self.passed} passed, {self.failed} failed, {self.skipped} skipped{left_out} "
              f"in {time.monotonic() - self.began:.1f} s")
        if self.work and not self.failed:
            shutil.rmtree(self.work, ignore_errors=True)
        return 1 if self.failed else SKIP_STATUS if self.skipped else 0


def work_folder(prefix, where=None):
    work = tempfile.mkdtemp(prefix=prefix, dir=where)
    os.chmod(work, 0o755)
    return work


@contextlib.contextmanager
def case_folder(where, prefix="case-", kept=lambda: False):
    """A new folder under `where` for the block, removed at its end unless
    the case failed there, so that a failure can be looked at: kept() says
    so, or the block raised (a Skip or NotHere is no failure)."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=where)
    try:
        yield folder
    except (Skip, NotHere):
        shutil.rmtree(folder, ignore_errors=True)
        raise
    if not kept():
        shutil.rmtree(folder, ignore_errors=True)


def in_case_folder(work, attempt, prefix="case-", small_tmpfs=None):
    """Runs attempt(folder) -> problems in a case folder under `work` (a
    tmpfs of `small_tmpfs` = (bytes, inodes) when given, which goes in any
    case) and gives its problems."""
    problems = []
    with case_folder(work, prefix, kept=lambda: bool(problems) and not small_tmpfs) as folder:
        with tmpfs(folder, *small_tmpfs) if small_tmpfs else contextlib.nullcontext():
            problems += attempt(folder)
    return problems
