#!/usr/bin/env python3
"""Runs CARVEX.COM under DOSBox on the DOS rows of the table (tests/cases.py)
and checks the results from the host.

One DOSBox session runs every row of a group: the runner gives each row a
folder of its own laid out as the row says, writes one batch that runs the
program in each folder through LAUNCH.COM (which puts standard error on a
file, puts keys into the keyboard buffer and records the exit status), runs
DOSBox once, headless and under `timeout`, and then checks the exit status,
the keys left, the standard-error text and the exact contents of each folder.
On DOS the names are in upper case and lines end in CR LF.
The session's folder stays only when a row failed.

Groups: main, and readonly (the rows run as an ordinary user, for whom a
read-only file refuses a write: as root, DOSBox runs as nobody).

A DOSBox that cannot start, or a session that does not reach the end of the
batch, fails the run. A row that cannot be arranged here says why and counts
as skipped (status 77); on CI (CI=true) it fails instead.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import harness  # noqa: E402
from cases import DOS, rows_for  # noqa: E402
from harness import NOBODY, Reporter, held_problems, snapshot  # noqa: E402
from dos.dosbox import run_session  # noqa: E402


def dos_name(name):
    return name.upper()


def group_of(case):
    return "readonly" if case.unprivileged else "main"


def can_run_as_nobody():
    """None, or why a run as an ordinary user cannot be arranged."""
    if os.geteuid() != 0:
        return None
    if shutil.which("setpriv") is None:
        return "running as root and setpriv is missing"
    probe = subprocess.run(harness.as_nobody(["true"]), capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot run as an unprivileged user here: {probe.stderr.strip()}"
    return None


# --- preparing and checking the rows ----------------------------------------

def command_for(number, case):
    # Standard error and the status go to \R, out of the row's folder.
    dos = case.dos
    args = [arg.replace("/", "\\") for arg in case.args]
    tail = " " + " ".join(args) if dos.tail is None else dos.tail
    line = (f"\\LAUNCH.COM \\R\\{number:03}.ERR \\R\\{number:03}.ST {dos.keys} "
            f"{dos.memory} \\{dos.program}{tail}")
    for command in [line, *dos.after]:
        if len(command) > 126:
            raise ValueError(f"{case.name}: the command line is too long for DOS")
    return [f"CD \\C{number:03}", line, *dos.after, "CD \\"]


def check_row(number, case, drive, before):
    """The ways in which the run of `case` went wrong: an empty list if none."""
    status_file = drive / "R" / f"{number:03}.ST"
    if not status_file.exists():
        return ["the launcher left no status"]
    words = status_file.read_text().split()
    if len(words) != 4 or words[0] == "launch":
        return [f"the launcher failed: {' '.join(words)}"]
    status, kind, _ticks, keys_left = words
    ran = harness.Ran(int(status), b"", (drive / "R" / f"{number:03}.ERR").read_bytes(), 0)
    faults = [] if kind == "0" else [f"ended by termination type {kind}, not normally"]
    faults += harness.check(ran, case.status, case.stderr.replace("\n", "\r\n").encode())
    if keys_left != case.dos.keys_left:
        faults.append(f"keys left waiting {keys_left!r}, expected {case.dos.keys_left!r}")
    expected = {**before, **{dos_name(n): data for n, data in case.pieces + case.dos.made}}
    return faults + held_problems(snapshot(drive / f"C{number:03}"), expected)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dosbox", default="dosbox")
    parser.add_argument("--program", required=True, help="CARVEX.COM")
    parser.add_argument("--launcher", required=True, help="LAUNCH.COM")
    parser.add_argument("--variants", required=True,
                        help="the folder of CARV86.COM and CARV286.COM")
    parser.add_argument("--paragraphs", required=True, type=int,
                        help="the memory that the program keeps, in paragraphs")
    parser.add_argument("--work", required=True, help="a folder for the session")
    parser.add_argument("--group", default="main")
    options = parser.parse_args()

    report = Reporter()
    have = {"links", "/dev/full", "nocase", "unprivileged"}
    why_not_nobody = can_run_as_nobody()
    if why_not_nobody:
        have.discard("unprivileged")
    cases = []
    for case in rows_for(DOS, options.paragraphs):
        if group_of(case) != options.group:
            continue
        try:
            harness.require(case.needs, have)
            cases.append(case.made())
        except harness.Skip as reason:
            report.skip(case.name, why_not_nobody if "unprivileged" in case.needs else str(reason))
    if not cases:
        return report.close()

    # A read-only file stops only a user without the power to override it:
    # as root, DOSBox runs as nobody.
    user = NOBODY if options.group == "readonly" and os.geteuid() == 0 else None
    work = Path(options.work).resolve()
    if user is not None:
        # Every folder above the session must let nobody in: use one of /tmp.
        work.mkdir(parents=True, exist_ok=True)
        session = Path(tempfile.mkdtemp(prefix="carvex-dos-"))
        session.chmod(0o755)
    else:
        shutil.rmtree(work, ignore_errors=True)
        session = work
    drive = session / "c"
    (drive / "R").mkdir(parents=True)
    shutil.copy(options.program, drive / "CARVEX.COM")
    shutil.copy(options.launcher, drive / "LAUNCH.COM")
    for variant in ("CARV86.COM", "CARV286.COM"):
        shutil.copy(Path(options.variants) / variant, drive / variant)

    batch, before = [], []
    for number, case in enumerate(cases, start=1):
        folder = drive / f"C{number:03}"
        folder.mkdir()
        harness.arrange(str(folder), case, dos_name)
        before.append(snapshot(folder))
        batch += command_for(number, case)

    try:
        run_session(options.dosbox, session, batch, as_nobody=user is not None)
    except RuntimeError as error:
        report.result(f"the DOSBox session of group {options.group}", [str(error)])
        return report.close()

    for number, case in enumerate(cases, start=1):
        report.result(f"C{number:03} {case.name}", check_row(number, case, drive, before[number - 1]))
    # Like a case folder: kept only when a row failed, to be looked at.
    if report.failed:
        print(f"session kept in {session}")
    else:
        shutil.rmtree(session, ignore_errors=True)
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
