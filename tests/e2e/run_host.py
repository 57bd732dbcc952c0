#!/usr/bin/env python3
"""Runs the real program as a user runs it: the shared cases, then the faults
that are arranged for real on this machine (a full disk, a file-size limit,
too few file descriptors, a directory, a FIFO, a read-only piece, links to the
input, signals).

Every run is checked for its exit status, its standard error, an empty
standard output, and the exact contents of its folder afterwards: the inputs
and whatever was there before are untouched, the pieces hold exactly the
expected bytes, and nothing else appears.

Usage: run_host.py CARVEX [cases|faults]
"""

import os
import resource
import shutil
import signal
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
    """What a folder holds: name -> bytes, ("link", target) or ("dir",)."""
    held = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            held[name] = ("link", os.readlink(path))
        elif os.path.isdir(path):
            held[name] = ("dir",)
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                held[name] = f.read()
        else:
            held[name] = ("special",)
    return held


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


def limit_resources(limits):
    def apply():
        for what, value in limits.items():
            resource.setrlimit(what, (value, value))
    return apply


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


def wait_for_bytes(folder, names, total, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        held = sum(os.path.getsize(os.path.join(folder, n))
                   for n in names if os.path.exists(os.path.join(folder, n)))
        if held >= total:
            return True
        time.sleep(0.01)
    return False


def execute(carvex, run, work):
    folder = tempfile.mkdtemp(prefix="case-", dir=work)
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
                               preexec_fn=limit_resources(run.limits) if run.limits else None)
    if run.fifo:
        fifo_thread, release = feed_fifo(os.path.join(folder, fifo_name), fifo_data,
                                         run.signal is not None)
        if run.signal is not None:
            names = [name for name, _ in run.pieces]
            if not wait_for_bytes(folder, names, len(fifo_data)):
                process.kill()
                return [f"the fed bytes never reached the pieces {names}"]
            process.send_signal(run.signal)
    try:
        out, err = process.communicate(timeout=120)
    finally:
        if release:
            release.set()
    if fifo_thread:
        fifo_thread.join(5)

    problems = []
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
    after = snapshot(folder)
    for name in sorted(set(expected) | set(after)):
        if name not in after:
            problems.append(f"{name} missing")
        elif name not in expected:
            problems.append(f"{name} should not exist")
        elif after[name] != expected[name]:
            got, want = after[name], expected[name]
            if isinstance(got, bytes) and isinstance(want, bytes):
                problems.append(f"{name} holds {len(got)} bytes, expected {len(want)}"
                                + ("" if len(got) != len(want) else " (other bytes)"))
            else:
                problems.append(f"{name} is {got!r:.60}, expected {want!r:.60}")
    if not problems:
        shutil.rmtree(folder, ignore_errors=True)
    return problems


# Faults arranged on the machine. DATA.ZIP of 50000 bytes at 20000 makes
# DATA.aa and DATA.ab of 20000 and DATA.ac of 10000.
ROAD = pattern(50000)
ROAD_ARGS = ["DATA.ZIP", "20000"]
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


def road_run(name, setup, status, stderr, pieces, **more):
    return Run(name, ROAD_ARGS, {"DATA.ZIP": ROAD}, status, stderr, pieces, setup, **more)


PIECES = pieces_of("DATA", ROAD, 20000)
SLOW = pattern(30000, seed=3)

FAULTS = [
    road_run("disk full at the first piece", link("DATA.aa", "/dev/full"), 1, FULL, []),
    road_run("disk full at a later piece", link("DATA.ab", "/dev/full"), 1, FULL, PIECES[:1]),
    road_run("disk full at the small last piece", link("DATA.ac", "/dev/full"), 1, FULL,
             PIECES[:2]),
    Run("file-size limit in the middle of a piece", ["DATA.ZIP", "40000"], {"DATA.ZIP": ROAD},
        1, FULL, [("DATA.aa", ROAD[:30000])], limits={resource.RLIMIT_FSIZE: 30000}),
    road_run("too few file descriptors for a piece", None, 1,
             TOO_MANY_FILES.format("DATA.aa"), [], limits={resource.RLIMIT_NOFILE: 4}),
    Run("a directory as input", ["FOLDER.D", "10"], {}, 1, "Error: unable to read 'FOLDER.D'",
        [], make_dir("FOLDER.D")),
    road_run("a directory where a piece goes", make_dir("DATA.ab"), 1,
             TOO_MANY_FILES.format("DATA.ab"), PIECES[:1]),
    road_run("a read-only piece", existing("DATA.ab", b"keep", 0o444), 1,
             TOO_MANY_FILES.format("DATA.ab"), PIECES[:1], unprivileged=True),
    road_run("an existing writable piece is overwritten",
             existing("DATA.aa", b"old" * 10000, 0o644), 0, "", PIECES),
    road_run("the input under a piece name by hard link", hard_link("DATA.ab", "DATA.ZIP"), 1,
             "Error: piece 'DATA.ab' is the input file", PIECES[:1]),
    road_run("the input under a piece name by symbolic link", link("DATA.aa", "DATA.ZIP"), 1,
             "Error: piece 'DATA.aa' is the input file", []),
    Run("a FIFO as input", ["PIPE.IN", "20000"], {}, 0, "", pieces_of("PIPE", ROAD, 20000),
        fifo=("PIPE.IN", ROAD)),
    Run("677 one-byte pieces from a FIFO", ["PIPE.IN", "1"], {}, 1,
        "Error: 'PIPE.IN' needs more than 676 pieces", pieces_of("PIPE", ROAD[:676], 1),
        fifo=("PIPE.IN", ROAD[:677])),
    road_run("standard input is left alone", None, 0, "", PIECES, stdin=b"the caller's input"),
] + [
    Run(f"{signal.Signals(s).name} during a slow pipe", ["SLOW.IN", "100000"], {}, -s, "",
        [("SLOW.aa", SLOW)], fifo=("SLOW.IN", SLOW), signal=s)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
]


def main():
    carvex = os.path.abspath(sys.argv[1])
    table = sys.argv[2] if len(sys.argv) > 2 else "cases"
    runs = ([Run(c.name, c.args, c.files, c.status, c.stderr, c.pieces)
             for c in CASES if c.where in ("both", "host")]
            if table == "cases" else FAULTS)
    work = tempfile.mkdtemp(prefix=f"carvex-{table}-")
    os.chmod(work, 0o755)
    failed = 0
    for run in runs:
        problems = execute(carvex, run, work)
        print(("FAIL " if problems else "ok   ") + run.name)
        for problem in problems:
            print("       " + problem)
        failed += bool(problems)
    if not failed:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(runs) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
