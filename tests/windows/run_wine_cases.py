#!/usr/bin/env python3
"""Runs carvex.exe under wine as a user runs it, through the launcher that
records its whole 32-bit exit status, and checks every run from Linux: the
status (as the launcher saw it and as Linux saw it, its low 8 bits), standard
error as bytes (UTF-8, CR LF), an empty standard output, and the exact
contents of the run's folder afterwards.

Usage: run_wine_cases.py WINE LAUNCH.EXE CARVEX.EXE [cases|windows|signals]

  cases    the table shared with the host and DOS suites (tests/e2e/cases.py)
  windows  what is particular to Windows, arranged for real: names in other
           scripts and with blanks, the input or an earlier piece under
           another case or a hard link, device names, a full disk (a small
           tmpfs), Ctrl-C (SIGINT to the wine process is CTRL_C_EVENT)
  signals  Ctrl-C at random moments of a slow pipe, many times (seeded:
           CARVEX_SIGNAL_SEED=N repeats a run)

A row that cannot be arranged here (a tmpfs needs root) says why and counts
as skipped; with CI set, a skipped row fails instead. Start the wine session
first (tests/windows/wine-session start).
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from cases import CASES, pattern, pieces_of  # noqa: E402
from run_host import held_problems, snapshot  # noqa: E402

CTRL_C_EXIT = 0xC000013A   # a console program ended by Ctrl-C
PAGE = os.sysconf("SC_PAGE_SIZE")


def windows_path(path):
    """A Linux path as wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def crlf(text):
    return text.replace("\n", "\r\n").encode("utf-8")


def linux_status(status):
    """What Linux sees of a Windows exit status: its low 8 bits, except that
    a nonzero status whose low byte is 0 comes out as 1."""
    low = status & 0xFF
    return 1 if low == 0 and status != 0 else low


def flatten(held, prefix=""):
    flat = {}
    for name, value in held.items():
        if isinstance(value, tuple) and value[0] == "dir":
            flat[prefix + name + "/"] = ("dir",)
            flat.update(flatten(value[1], prefix + name + "/"))
        else:
            flat[prefix + name] = value
    return flat


@dataclass
class Run:
    name: str
    args: list
    files: dict = field(default_factory=dict)   # relative path -> bytes
    status: int = 0                              # the whole Windows exit status
    stderr: str = ""                             # "\n" line ends
    pieces: list = field(default_factory=list)   # [(relative path, bytes)]: new or changed
    setup: object = None                         # setup(folder), before the run
    tmpfs: int = None                            # the folder is a tmpfs of this many bytes
    full_disk: str = None                        # this piece holds what a full disk took
    fifo: tuple = None                           # (name, bytes): a FIFO input fed these, held open
    ctrl_c: bool = False                         # SIGINT once the fed bytes are in the pieces
    ctrl_c_disk: bool = False                    # SIGINT during a split of a disk file
    ctrl_c_at: float = None                      # SIGINT this long after the first byte of a
                                                 # slow pipe fed in chunks with pauses
    chunks: list = None                          # [(bytes, pause)] for ctrl_c_at
    console: bool = False                        # run by cmd in a terminal, 2>CON


class Skip(Exception):
    pass


class Runner:
    def __init__(self, wine, launcher, carvex, work):
        self.wine, self.launcher, self.carvex, self.work = wine, launcher, carvex, work

    def start(self, folder, args):
        status_file = folder + ".status"
        command = [self.wine, self.launcher, windows_path(status_file),
                   windows_path(self.carvex), *args]
        process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return process, status_file

    def finish(self, process, status_file, timeout=120):
        problems = []
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            problems.append(f"still running after {timeout} s")
        status = None
        try:
            with open(status_file) as f:
                status = int(f.read().strip(), 16)
            os.unlink(status_file)
        except (OSError, ValueError) as e:
            problems.append(f"no status from the launcher ({e}); wine status "
                            f"{process.returncode}, stderr {err[:200]!r}")
        if status is not None and process.returncode != linux_status(status):
            problems.append(f"Linux saw status {process.returncode} for {status:#x}")
        return status, out, err, problems


def program_pid(program, folder, launcher_pid, seconds=10):
    """The Linux process of `program` that the launcher started in `folder`."""
    name = os.path.basename(program).lower().encode()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == launcher_pid:
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read()
                cwd = os.readlink(f"/proc/{entry}/cwd")
            except OSError:
                continue
            if name in cmdline.lower() and cwd == folder:
                return int(entry)
        time.sleep(0.01)
    return None


def held_bytes(folder, names):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in names
               if os.path.exists(os.path.join(folder, n)))


def wait_until(predicate, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def feed_fifo(path, chunks, release):
    def writer():
        try:
            with open(path, "wb") as f:
                for data, pause in chunks:
                    f.write(data)
                    f.flush()
                    if release.wait(pause):
                        return
                release.wait(60)
        except BrokenPipeError:  # the program has ended, as it was told to
            pass
    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    return thread


def mount_tmpfs(folder, size):
    if os.geteuid() != 0:
        raise Skip("mounting a small tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755",
                           "carvex-wine-test", folder], capture_output=True, text=True)
    if done.returncode != 0:
        raise Skip(f"mount of a small tmpfs failed: {done.stderr.strip()}")


def console_problems(runner, run, folder):
    """Runs the program from cmd in a terminal of its own with its error
    stream sent to CON, as a batch file does to force a message onto the
    screen: a console handle that was opened for writing only. The terminal
    must show the message's characters, not its UTF-8 bytes in the console's
    code page."""
    script = shutil.which("script")
    if not script:
        raise Skip("no script(1) here for a terminal")
    line = " ".join([windows_path(runner.carvex), *run.args, "2>CON"])
    shown = subprocess.run([script, "-qec", f"{runner.wine} cmd /c '{line}'", "/dev/null"],
                           cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60).stdout
    if run.stderr.encode() not in shown:
        return [f"the terminal showed {shown[-200:]!r}, expected {run.stderr!r} in it"]
    return []


def execute(runner, run):
    folder = tempfile.mkdtemp(prefix="case-", dir=runner.work)
    if run.console:
        problems = console_problems(runner, run, folder)
        if not problems:
            shutil.rmtree(folder, ignore_errors=True)
        return problems
    if run.tmpfs:
        try:
            mount_tmpfs(folder, run.tmpfs)
        except Skip:
            os.rmdir(folder)
            raise
        try:
            return arrange_and_run(runner, run, folder)
        finally:
            subprocess.run(["umount", folder], check=True)
            shutil.rmtree(folder, ignore_errors=True)
    return arrange_and_run(runner, run, folder)


def arrange_and_run(runner, run, folder):
    for name, data in run.files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    if run.setup:
        run.setup(folder)
    release = threading.Event()
    if run.fifo:
        os.mkfifo(os.path.join(folder, run.fifo[0]))
    before = flatten(snapshot(folder))

    process, status_file = runner.start(folder, run.args)
    problems = []
    feeder = None
    if run.fifo:
        feeder = feed_fifo(os.path.join(folder, run.fifo[0]), run.chunks or [(run.fifo[1], 0)],
                           release)
    if run.ctrl_c or run.ctrl_c_disk or run.ctrl_c_at is not None:
        names = [name for name, _ in run.pieces]
        if run.ctrl_c:
            # Only once the program is past its start: a SIGINT before wine
            # has set up its signals kills the process instead.
            ready = wait_until(lambda: held_bytes(folder, names) >= len(run.fifo[1]))
        else:
            ready = wait_until(lambda: held_bytes(folder, names) > 0)
            if ready and run.ctrl_c_at is not None:
                time.sleep(run.ctrl_c_at)
        pid = program_pid(runner.carvex, folder, process.pid)
        if not ready or pid is None:
            problems.append("the program never got going" if not ready else
                            "the program's process was not found")
        else:
            os.kill(pid, signal.SIGINT)
    status, out, err, more = runner.finish(process, status_file)
    release.set()
    if feeder:
        feeder.join(5)
    problems += more

    if status is not None and status != run.status:
        problems.append(f"status {status:#x}, expected {run.status:#x}")
    if out:
        problems.append(f"standard output not empty: {out[:80]!r}")
    if err != crlf(run.stderr):
        problems.append(f"standard error {err[:300]!r}, expected {crlf(run.stderr)[:300]!r}")

    expected = dict(before)
    after = flatten(snapshot(folder))
    if run.ctrl_c_disk or run.ctrl_c_at is not None:
        problems += check_prefix_pieces(run, after, finished_too_soon=run.ctrl_c_disk)
        expected.update({name: after[name] for name, _ in run.pieces if name in after})
    else:
        expected.update(run.pieces)
    if run.full_disk:
        problems += check_full_disk(run, folder, after, expected)
    problems += held_problems(after, expected)
    if not problems:
        shutil.rmtree(folder, ignore_errors=True)
    return problems


def check_full_disk(run, folder, after, expected):
    """The piece that met the full disk holds a prefix of what it should, and
    the disk took no more: not a page was left free."""
    name = run.full_disk
    want = dict(run.pieces)[name]
    got = after.get(name, b"")
    problems = []
    if not isinstance(got, bytes) or want[:len(got)] != got or len(got) == len(want):
        problems.append(f"{name} holds {len(got)} bytes, not a part of its {len(want)}")
    if os.statvfs(folder).f_bavail != 0:
        problems.append("the disk still had room")
    expected[name] = got
    return problems


def check_prefix_pieces(run, after, finished_too_soon):
    """After Ctrl-C during a split of a disk file: the pieces made are full but
    the last, which is not empty, and together they are the start of the
    input."""
    made = [(name, after[name]) for name, _ in run.pieces if name in after]
    problems = []
    if not made:
        return ["no piece was made"]
    maxlen = len(run.pieces[0][1])
    for i, (name, data) in enumerate(made):
        want = run.pieces[i]
        if want[0] != name:
            problems.append(f"{want[0]} missing before {name}")
        if i < len(made) - 1 and len(data) != maxlen:
            problems.append(f"{name} holds {len(data)} bytes, not {maxlen}")
    if not made[-1][1]:
        problems.append(f"{made[-1][0]} is empty")
    joined = b"".join(data for _, data in made)
    whole = b"".join(data for _, data in run.pieces)
    if whole[:len(joined)] != joined:
        problems.append("the pieces are not the start of the input")
    if finished_too_soon and len(joined) == len(whole):
        problems.append("the split finished before Ctrl-C came (make the input larger)")
    return problems


# --- the tables --------------------------------------------------------------

def shared_runs():
    """The shared cases, as Windows shows them: CR LF line ends."""
    runs = []
    for case in CASES:
        if case.where not in ("both", "host"):
            continue
        runs.append(Run(case.name, list(case.args), dict(case.files), case.status,
                        case.stderr, list(case.pieces)))
    return runs


def split_run(name, filename, data, maxlen, base=None, **more):
    base = filename.split(".")[0] if base is None else base
    return Run(name, [filename, str(maxlen)], {filename: data},
               pieces=pieces_of(base, data, maxlen), **more)


def hard_link(name, target):
    return lambda folder: os.link(os.path.join(folder, target), os.path.join(folder, name))


def existing(name, data):
    def setup(folder):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return setup


with open("/proc/version", "rb") as f:
    PROC_VERSION = f.read()
EXAMPLE = pattern(50000)
PIECES = pieces_of("DATA", EXAMPLE, 20000)
TOO_MANY_FILES = "Error: unable to open '{}'. Too many open files?"
SLOW = pattern(30000, seed=3)
LONG = random.Random(9).randbytes(600 * 100000)  # 600 pieces: about half a second


def example(name, stderr, pieces, setup=None, status=1, files=None):
    return Run(name, ["DATA.ZIP", "20000"], files or {"DATA.ZIP": EXAMPLE}, status, stderr,
               pieces, setup)


def device_run(device):
    # The first "." is that of the folder, so the pieces are named after the
    # device; the input itself is an ordinary file.
    data = pattern(500, seed=4)
    return Run(f"device name {device}.aa", [f"{device}.d\\x.bin", "200"],
               {f"{device}.d/x.bin": data}, 1, TOO_MANY_FILES.format(f"{device}.aa"))


def windows_runs():
    names = [split_run(f"name {n}", n, pattern(2500, seed=i + 2), 1000)
             for i, n in enumerate(["données.bin", "日本.bin", "a b.bin", "Ωmega.bin"])]
    # A best-fit mapping of the name would open this other file instead.
    names[-1].files["Omega.bin"] = b"the wrong file"
    return names + [
        Run("message with a name in another script", ["données.txt"], status=1,
            stderr="Error: unable to open 'données.txt'"),
        Run("message on a console opened for writing only", ["Ωmissing.bin"], status=1,
            stderr="Error: unable to open 'Ωmissing.bin'", console=True),
        Run("the input as its own piece under another case", ["X.AA", "10"],
            {"X.AA": pattern(30)}, 1, "Error: piece 'X.aa' is the input file"),
        Run("the input named in another case as its own piece", ["x.Aa", "10"],
            {"X.AA": pattern(30)}, 1, "Error: piece 'x.aa' is the input file"),
        example("the input under a later piece's name by hard link",
                "Error: piece 'DATA.ab' is the input file", [], hard_link("DATA.ab", "DATA.ZIP")),
        example("an earlier piece under a later piece's name by hard link",
                "Error: piece 'DATA.ab' is also piece 'DATA.aa'", [],
                lambda folder: (existing("DATA.aa", b"old piece")(folder),
                                hard_link("DATA.ab", "DATA.aa")(folder))),
        # Wine follows a Linux symbolic link as Windows follows its own.
        example("a later piece name that leads to a piece the run makes new",
                "Error: piece 'DATA.ab' is also piece 'DATA.aa'", PIECES[:1],
                lambda folder: os.symlink("DATA.aa", os.path.join(folder, "DATA.ab"))),
        example("an existing piece is emptied and overwritten", "", PIECES,
                existing("DATA.aa", b"old" * 10000), status=0),
        example("an existing piece under another case is overwritten in place", "",
                [("DATA.AA", PIECES[0][1])] + PIECES[1:], existing("DATA.AA", b"old" * 10000),
                status=0),
        example("a directory where a piece goes", TOO_MANY_FILES.format("DATA.ab"), PIECES[:1],
                lambda folder: os.mkdir(os.path.join(folder, "DATA.ab"))),
        *[device_run(d) for d in ["nul", "con", "aux", "com1", "NUL", "Lpt1"]],
        # 40 pages: the input takes 25, DATA.aa 10, and DATA.ab what is left.
        Run("full disk in the middle of a piece", ["DATA.ZIP", "40000"],
            {"DATA.ZIP": pattern(100000, seed=6)}, 1, "Error: write failed. Disk full?",
            pieces_of("DATA", pattern(100000, seed=6), 40000)[:2], tmpfs=40 * PAGE,
            full_disk="DATA.ab"),
        # A file whose size says 0 (the kernel's /proc, reached through a
        # link) is split whole and never taken for one cut short.
        Run("a file of /proc, whose size is 0", ["k.d\\version", "10"], {}, 0, "",
            pieces_of("k", PROC_VERSION, 10),
            lambda folder: os.symlink("/proc", os.path.join(folder, "k.d"))),
        Run("Ctrl-C while a slow pipe waits", ["SLOW.IN", "20000"], {}, CTRL_C_EXIT, "",
            pieces_of("SLOW", SLOW, 20000), fifo=("SLOW.IN", SLOW), ctrl_c=True),
        Run("Ctrl-C while a disk file is split", ["LONG.BIN", "100000"], {"LONG.BIN": LONG},
            CTRL_C_EXIT, "", pieces_of("LONG", LONG, 100000), ctrl_c_disk=True),
    ]


def signal_runs(seed, count=30):
    """Ctrl-C at a random moment of a slow pipe fed in chunks with pauses,
    once its first bytes are in a piece: every run ends with the status of
    Ctrl-C (none dies of a signal instead), and the pieces are the start of
    what was fed, each full but the last, which is not empty."""
    rng = random.Random(seed)
    runs = []
    for i in range(count):
        data = pattern(rng.randrange(1, 80000), seed=100 + i)
        maxlen = rng.choice([1000, 16383, 16384, 16385, 40000])
        chunks, at = [], 0
        while at < len(data):
            size = rng.choice([1, 100, 4096, 16384, 20000])
            chunks.append((data[at:at + size], rng.choice([0, 0.005, 0.02])))
            at += size
        delay = rng.uniform(0, 0.15)
        runs.append(Run(f"Ctrl-C {i} after {delay * 1000:.0f} ms ({len(data)} bytes at {maxlen})",
                        ["P.IN", str(maxlen)], {}, CTRL_C_EXIT, "", pieces_of("P", data, maxlen),
                        fifo=("P.IN", data), chunks=chunks, ctrl_c_at=delay))
    return runs


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in ("cases", "windows", "signals"):
        print(__doc__, file=sys.stderr)
        return 2
    wine, launcher, carvex, table = sys.argv[1:]
    work = tempfile.mkdtemp(prefix=f"wine-{table}-", dir=os.getcwd())
    runner = Runner(wine, launcher, carvex, work)
    if table == "cases":
        runs = shared_runs()
    elif table == "windows":
        runs = windows_runs()
    else:
        seed = int(os.environ.get("CARVEX_SIGNAL_SEED", random.randrange(1 << 30)))
        print(f"signals: seed {seed} (CARVEX_SIGNAL_SEED={seed} repeats this run)")
        runs = signal_runs(seed)
    failed = skipped = 0
    for run in runs:
        try:
            problems = execute(runner, run)
        except Skip as reason:
            skipped += 1
            print(f"SKIP {run.name}: {reason}")
            continue
        if problems:
            failed += 1
            print(f"FAIL {run.name}")
            for problem in problems:
                print(f"     {problem}")
        else:
            print(f"ok   {run.name}")
    print(f"{len(runs) - failed - skipped} passed, {failed} failed, {skipped} skipped")
    if not failed and not skipped:
        shutil.rmtree(work, ignore_errors=True)
    if os.environ.get("CI") and skipped:
        print("CI: a row that cannot be arranged fails the run")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
