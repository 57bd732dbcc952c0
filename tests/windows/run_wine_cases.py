#!/usr/bin/env python3
"""Runs carvex.exe under wine as a user runs it, through the launcher that
records its whole 32-bit exit status, and checks every run from Linux: the
status (as the launcher saw it and as Linux saw it, its low 8 bits), standard
error as bytes (UTF-8, CR LF), an empty standard output, and the exact
contents of the run's folder afterwards.

Usage: run_wine_cases.py WINE LAUNCH.EXE CARVEX.EXE [table|signals]

  table    the wine rows of the table (tests/cases.py): the cases shared
           with Linux and DOS, the faults arranged for real under wine (a
           full disk through /dev/full and a small tmpfs, links, folders,
           names that ignore case), names in other scripts and with blanks,
           device names, Ctrl-C (SIGINT to the wine process is CTRL_C_EVENT)
  signals  Ctrl-C at random moments of a slow pipe, many times (seeded:
           CARVEX_SIGNAL_SEED=N repeats a run)

A row that cannot be arranged here says why and counts as skipped (status
77); on CI (CI=true) it fails instead. Start the wine session first
(tests/windows/wine-session start).
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from cases import WINE, Case, rows_for  # noqa: E402
from harness import Feeder, Reporter, held_problems, pattern, pieces_of, snapshot  # noqa: E402

CTRL_C_EXIT = 0xC000013A   # a console program ended by Ctrl-C


def available():
    """What this machine offers of what a row may need; wine lets root write a
    read-only file, so a run as an ordinary user shows nothing here."""
    have = {"links", "hard links", "fifo", "nocase"}
    if os.geteuid() == 0:
        have |= {"root", "tmpfs"}
    return have | {path for path in ("/dev/full", "/proc", "/sys") if os.path.exists(path)}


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


class Runner:
    def __init__(self, wine, launcher, carvex, work):
        self.wine, self.launcher, self.carvex, self.work = wine, launcher, carvex, work

    def launch(self, folder, args):
        status_file = folder + ".status"
        command = [self.wine, self.launcher, windows_path(status_file),
                   windows_path(self.carvex), *[arg.replace("/", "\\") for arg in args]]
        return harness.start(command, folder), status_file

    def collect(self, process, status_file, timeout=120):
        """The run, with the whole Windows status in place of Linux's."""
        ran = harness.finish(process, timeout)
        problems = [f"still running after {timeout} s"] if ran.timed_out else []
        try:
            with open(status_file) as f:
                status = int(f.read().strip(), 16)
            os.unlink(status_file)
        except (OSError, ValueError) as e:
            problems.append(f"no status from the launcher ({e}); wine status "
                            f"{ran.status}, stderr {ran.err[:200]!r}")
            return None, problems
        if ran.status != linux_status(status):
            problems.append(f"Linux saw status {ran.status} for {status:#x}")
        ran.status = status
        return ran, problems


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


def run_case(runner, case, chunks=None, break_at=None):
    """Arranges a row in a folder of its own, runs it and checks it. A row
    of the signal storm feeds its FIFO in `chunks` and breaks `break_at`
    seconds after the first byte is in a piece."""
    harness.require(case.needs, available())
    case = case.made()
    return harness.in_case_folder(
        runner.work, lambda folder: arrange_and_run(runner, case, folder, chunks, break_at),
        small_tmpfs=case.tmpfs)


def arrange_and_run(runner, case, folder, chunks, break_at):
    harness.arrange(folder, case)
    before = snapshot(folder)
    process, status_file = runner.launch(folder, case.args)
    problems = []
    feeder = None
    if case.feed:
        feeder = Feeder(os.path.join(folder, case.feed[0]), chunks or [(case.feed[1], 0)],
                        hold_open=True, wait_for_reader=True)
    prefix_only = case.wine.break_on_disk or break_at is not None
    if case.brk is not None:
        names = [name for name, _ in case.pieces]
        if prefix_only:
            ready = harness.wait_until(lambda: held_bytes(folder, names) > 0)
            if ready and break_at:
                time.sleep(break_at)
        else:
            # Only once the program is past its start: a SIGINT before wine
            # has set up its signals kills the process instead.
            ready = harness.wait_until(lambda: held_bytes(folder, names) >= len(case.feed[1]))
        pid = program_pid(runner.carvex, folder, process.pid)
        if not ready or pid is None:
            problems.append("the program never got going" if not ready else
                            "the program's process was not found")
        else:
            os.kill(pid, signal.SIGINT)
    ran, more = runner.collect(process, status_file)
    if feeder:
        feeder.finish()
    problems += more
    if ran:
        status = CTRL_C_EXIT if case.brk is not None else case.status
        problems += harness.check(ran, status, crlf(case.stderr))

    expected = dict(before)
    after = snapshot(folder)
    if prefix_only:
        problems += check_prefix_pieces(case, after, finished_too_soon=case.wine.break_on_disk)
        expected.update({name: after[name] for name, _ in case.pieces if name in after})
    else:
        expected.update(case.pieces)
    if case.wine.full_disk:
        problems += check_full_disk(case, folder, after, expected)
    problems += held_problems(after, expected)
    return problems


def check_full_disk(case, folder, after, expected):
    """The piece that met the full disk holds a prefix of what it should, and
    the disk took no more: not a page was left free."""
    name = case.wine.full_disk
    want = dict(case.pieces)[name]
    got = after.get(name, b"")
    problems = []
    if not isinstance(got, bytes) or want[:len(got)] != got or len(got) == len(want):
        problems.append(f"{name} holds {len(got)} bytes, not a part of its {len(want)}")
    if os.statvfs(folder).f_bavail != 0:
        problems.append("the disk still had room")
    expected[name] = got
    return problems


def check_prefix_pieces(case, after, finished_too_soon):
    """After Ctrl-C during a split: the pieces made are full but the last,
    which is not empty, and together they are the start of the input."""
    made = [(name, after[name]) for name, _ in case.pieces if name in after]
    problems = []
    if not made:
        return ["no piece was made"]
    maxlen = len(case.pieces[0][1])
    for i, (name, data) in enumerate(made):
        want = case.pieces[i]
        if want[0] != name:
            problems.append(f"{want[0]} missing before {name}")
        if i < len(made) - 1 and len(data) != maxlen:
            problems.append(f"{name} holds {len(data)} bytes, not {maxlen}")
    if not made[-1][1]:
        problems.append(f"{made[-1][0]} is empty")
    joined = b"".join(data for _, data in made)
    whole = b"".join(data for _, data in case.pieces)
    if whole[:len(joined)] != joined:
        problems.append("the pieces are not the start of the input")
    if finished_too_soon and len(joined) == len(whole):
        problems.append("the split finished before Ctrl-C came (make the input larger)")
    return problems


def storm(runner, report, seed, count=30):
    """Ctrl-C at a random moment of a slow pipe fed in chunks with pauses,
    once its first bytes are in a piece: every run ends with the status of
    Ctrl-C (none dies of a signal instead), and the pieces are the start of
    what was fed, each full but the last, which is not empty."""
    rng = random.Random(seed)
    for i in range(count):
        data = pattern(rng.randrange(1, 80000), seed=100 + i)
        maxlen = rng.choice([1000, 16383, 16384, 16385, 40000])
        chunks, at = [], 0
        while at < len(data):
            size = rng.choice([1, 100, 4096, 16384, 20000])
            chunks.append((data[at:at + size], rng.choice([0, 0.005, 0.02])))
            at += size
        delay = rng.uniform(0, 0.15)
        case = Case(f"Ctrl-C {i} after {delay * 1000:.0f} ms ({len(data)} bytes at {maxlen})",
                    ["P.IN", str(maxlen)], pieces=pieces_of("P", data, maxlen),
                    feed=("P.IN", data), brk=signal.SIGINT)
        report.row(case.name, lambda: run_case(runner, case, chunks, delay))


def console_run(runner, work):
    """Runs the program from cmd in a terminal of its own with its error
    stream sent to CON, as a batch file does to force a message onto the
    screen: a console handle that was opened for writing only. The terminal
    must show the message's characters, not its UTF-8 bytes in the console's
    code page."""
    script = shutil.which("script")
    if not script:
        raise harness.Skip("no script(1) here for a terminal")
    line = " ".join([windows_path(runner.carvex), "Ωmissing.bin", "2>CON"])

    def attempt(folder):
        shown = subprocess.run([script, "-qec", f"{runner.wine} cmd /c '{line}'", "/dev/null"],
                               cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60).stdout
        expected = "Error: unable to open 'Ωmissing.bin'".encode()
        if expected not in shown:
            return [f"the terminal showed {shown[-200:]!r}, expected {expected!r} in it"]
        return []
    return harness.in_case_folder(work, attempt, prefix="console-")


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in ("table", "signals"):
        print(__doc__, file=sys.stderr)
        return 2
    wine, launcher, carvex, part = sys.argv[1:]
    work = harness.work_folder(f"wine-{part}-", os.getcwd())
    runner = Runner(wine, launcher, carvex, work)
    report = Reporter(work)
    if part == "table":
        for case in rows_for(WINE):
            report.row(case.name, lambda: run_case(runner, case))
        report.row("message on a console opened for writing only",
                   lambda: console_run(runner, work))
    else:
        seed = int(os.environ.get("CARVEX_SIGNAL_SEED", random.randrange(1 << 30)))
        print(f"signals: seed {seed} (CARVEX_SIGNAL_SEED={seed} repeats this run)")
        storm(runner, report, seed)
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
