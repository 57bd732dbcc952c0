#!/usr/bin/env python3
"""Runs CARVEX.COM under DOSBox on the shared end-to-end cases and checks the
results from the host.

One DOSBox session runs every case of a group: the runner gives each case a
folder of its own with its input files, writes one batch that runs the
program in each folder through LAUNCH.COM (which puts standard error on a
file, puts keys into the keyboard buffer and records the exit status), runs
DOSBox once, headless and under `timeout`, and then compares the pieces, their
bytes, the standard-error text and the exit status with what the case
expects. On DOS the pieces appear in upper case and lines end in CR LF.

A DOSBox that cannot start, or a session that does not reach the end of the
batch, fails the run. Exit status 77 means the group cannot run here (the
reason is printed), which CTest shows as skipped.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import cases as shared  # noqa: E402  (the table shared with the host suite)

SKIP = 77
BLOCK = 16384
NOBODY = 65534


@dataclass
class DosCase:
    """One run of the program: a shared case as DOS sees it, or one of the
    DOS-only cases below."""
    name: str
    args: list
    files: dict = field(default_factory=dict)    # relative path -> bytes
    status: int = 0
    stderr: str = ""                              # "\n" line ends
    pieces: list = field(default_factory=list)   # [(relative path, bytes)]
    keys: str = "-"                               # typed before the start
    keys_left: str = "-"                          # still waiting at the end
    links: dict = field(default_factory=dict)    # relative path -> target
    read_only: tuple = ()                         # existing files, mode 0444
    group: str = "main"
    tail: str = None                              # the command tail as typed, if
                                                  # not the args joined by blanks
    program: str = "CARVEX.COM"                   # or a test variant of it
    memory: object = "-"                          # paragraphs of the program block,
                                                  # or "-" for all that DOS has
    after: list = field(default_factory=list)     # batch lines run in the folder after
    made: list = field(default_factory=list)      # [(file the after lines make, bytes)]


def from_shared(case):
    # The host keeps a name as it was given; DOS keeps names in upper case.
    return DosCase(case.name, list(case.args), dict(case.files), case.status, case.stderr,
                   [(name.upper(), data) for name, data in case.pieces])


EXAMPLE = shared.EXAMPLE
EXAMPLE_PIECES = [(name.upper(), data) for name, data in shared.pieces_of("DATA", EXAMPLE, 20000)]
THREE_BLOCKS = shared.pattern(3 * BLOCK, seed=3)
DEEP = "DIR1234\\DIR1234\\DIR1234\\DIR1234\\"   # 32 characters
DEEP_DATA = shared.pattern(50, seed=5)

MANY = shared.pattern(20 * 1000 + 123, seed=7)
JOIN_STEPS = [   # as CARVEX.TXT shows them
    "COPY /B BIG.AA+BIG.AB+BIG.AC+BIG.AD+BIG.AE+BIG.AF+BIG.AG+BIG.AH BIG.ZIP > NUL",
    "COPY /B BIG.ZIP+BIG.AI+BIG.AJ+BIG.AK+BIG.AL+BIG.AM+BIG.AN+BIG.AO > NUL",
    "COPY /B BIG.ZIP+BIG.AP+BIG.AQ+BIG.AR+BIG.AS+BIG.AT+BIG.AU > NUL",
]
REFUSED_CPU = "Error: carvex needs a 386 or later"


def dos_cases(paragraphs):
    """The DOS-only cases; `paragraphs` is the memory the program keeps."""
    return [
        # The same program with a start-up that reads the flags as an 8086 or a
        # 286 would: it must stop before anything else, with nothing touched.
        DosCase("an 8086 is refused", ["DATA.ZIP", "20000"], {"DATA.ZIP": EXAMPLE}, status=1,
                stderr=REFUSED_CPU, program="CARV86.COM", keys="AB", keys_left="AB"),
        DosCase("a 286 is refused", ["DATA.ZIP", "20000"], {"DATA.ZIP": EXAMPLE}, status=1,
                stderr=REFUSED_CPU, program="CARV286.COM"),
        # The launcher leaves a program block of exactly so many paragraphs.
        DosCase("memory one paragraph short", ["DATA.ZIP", "20000"], {"DATA.ZIP": EXAMPLE},
                status=1, stderr="Not enough memory", memory=paragraphs - 1),
        DosCase("exactly the memory it keeps", ["DATA.ZIP", "20000"], {"DATA.ZIP": EXAMPLE},
                pieces=EXAMPLE_PIECES, memory=paragraphs),
        # More pieces than one COPY line can name, joined in steps onto the
        # growing file.
        DosCase("joining 21 pieces in steps", ["BIG.DAT", "1000"], {"BIG.DAT": MANY},
                pieces=[(n.upper(), d) for n, d in shared.pieces_of("BIG", MANY, 1000)],
                after=JOIN_STEPS, made=[("BIG.ZIP", MANY)]),

        # Four polls for three blocks (three reads and the one that finds the
        # end), one key taken by each: of five keys one is left. An empty input
        # is read once, so one key is taken.
        DosCase("keys waiting are taken one per poll", ["KEYS.DAT", "20000"],
                {"KEYS.DAT": THREE_BLOCKS},
                pieces=[(n.upper(), d) for n, d in shared.pieces_of("KEYS", THREE_BLOCKS, 20000)],
                keys="ABCDE", keys_left="E"),
        DosCase("one poll for an empty input", ["EMPTY.DAT", "10"], {"EMPTY.DAT": b""},
                keys="ABCDE", keys_left="BCDE"),
        # The longest names the 40-byte fields hold: a 39-character filename
        # whose base name has 36 characters.
        DosCase("longest names that fit", [DEEP + "ABCD.TX", "20"],
                {DEEP.replace("\\", "/") + "ABCD.TX": DEEP_DATA},
                pieces=[(DEEP.replace("\\", "/") + "ABCD." + s, DEEP_DATA[i:i + 20])
                        for i, s in zip(range(0, 50, 20), ["AA", "AB", "AC"])]),
        # DOS hands over one line; the start-up cuts it at blanks and tabs.
        DosCase("blanks and tabs between arguments", ["DATA.ZIP", "20000"], {"DATA.ZIP": EXAMPLE},
                pieces=EXAMPLE_PIECES, tail="  DATA.ZIP \t  20000\t "),
        DosCase("base name one too long", ["B" * 37, "10"], status=1,
                stderr="Error: name '" + "B" * 37 + "' is too long"),
        # The first "." anywhere in the name cuts the base name, a directory's
        # included: the pieces land beside the directory.
        DosCase("first dot in a directory name", ["MY.DIR\\DATA.ZIP", "20000"],
                {"MY.DIR/DATA.ZIP": EXAMPLE},
                pieces=[("MY" + name[4:], data) for name, data in EXAMPLE_PIECES]),
        # A host link to /dev/full: DOS sees a short write, its disk-full sign.
        DosCase("disk full in the first piece", ["DATA.ZIP", "20000"], {"DATA.ZIP": EXAMPLE},
                status=1, stderr="Error: write failed. Disk full?",
                links={"DATA.AA": "/dev/full"}),
        DosCase("disk full in a later piece", ["DATA.ZIP", "20000"], {"DATA.ZIP": EXAMPLE},
                status=1, stderr="Error: write failed. Disk full?",
                pieces=EXAMPLE_PIECES[:1], links={"DATA.AB": "/dev/full"}),
        DosCase("input as its own piece in another case", ["x.Aa", "10"],
                {"X.AA": shared.pattern(30)}, status=1,
                stderr="Error: piece 'x.aa' is the input file"),
        # An existing piece that cannot be written; it keeps its bytes.
        DosCase("read-only piece", ["DATA.ZIP", "20000"],
                {"DATA.ZIP": EXAMPLE, "DATA.AA": b"keep me"}, status=1,
                stderr="Error: unable to open 'DATA.aa'. Too many open files?",
                read_only=("DATA.AA",), group="readonly"),
    ]


def all_cases(paragraphs):
    return ([from_shared(c) for c in shared.CASES if c.where in ("both", "dos")]
            + dos_cases(paragraphs))


# --- the DOSBox session ----------------------------------------------------

CONFIG = """\
[sdl]
fullscreen=false
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=auto
cycles=max
[mixer]
nosound=true
[midi]
mpu401=none
mididevice=none
[sblaster]
sbtype=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
disney=false
[joystick]
joysticktype=none
[serial]
serial1=disabled
serial2=disabled
serial3=disabled
serial4=disabled
[dos]
xms=false
ems=false
umb=false
[autoexec]
mount c "{drive}"
c:
call RUN.BAT
exit
"""


def run_session(dosbox, session, batch_lines, user=None, timeout=240):
    """Runs `batch_lines` as C:\\RUN.BAT with `session`/c as drive C: in one
    headless DOSBox. Fails (raises) unless the batch ran to its end."""
    drive = session / "c"
    home = session / "home"
    home.mkdir(exist_ok=True)
    done = drive / "DONE.TXT"
    (drive / "RUN.BAT").write_bytes(
        ("\r\n".join(batch_lines + ["ECHO done> \\DONE.TXT"]) + "\r\n").encode())
    config = session / "dosbox.conf"
    config.write_text(CONFIG.format(drive=drive))
    env = dict(os.environ, HOME=str(home), SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    command = ["timeout", "-k", "5", str(timeout), dosbox, "-conf", str(config)]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
        for path in [session, *session.rglob("*")]:
            if not path.is_symlink():
                os.chown(path, user, user)
    log = session / "dosbox.log"
    with open(log, "wb") as out:
        try:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=env, cwd=session)
        except OSError as error:
            raise RuntimeError(f"DOSBox could not be started: {error}") from error
    if result.returncode == 124:
        raise RuntimeError(f"DOSBox did not finish within {timeout} s (log: {log})")
    if result.returncode != 0 or not done.exists():
        raise RuntimeError(f"DOSBox did not run the batch to its end (exit status "
                           f"{result.returncode}); its output:\n{log.read_text(errors='replace')}")


# --- preparing and checking the cases --------------------------------------

def files_under(folder):
    return {p.relative_to(folder).as_posix() for p in folder.rglob("*")
            if p.is_file() or p.is_symlink()}


def prepare(case, folder):
    folder.mkdir(parents=True)
    for name, data in case.files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    for name, target in case.links.items():
        (folder / name).symlink_to(target)
    for name in case.read_only:
        (folder / name).chmod(0o444)


def command_for(number, case):
    # Standard error and the status go to \R, out of the case's folder.
    tail = " " + " ".join(case.args) if case.tail is None else case.tail
    line = (f"\\LAUNCH.COM \\R\\{number:03}.ERR \\R\\{number:03}.ST {case.keys} "
            f"{case.memory} \\{case.program}{tail}")
    for command in [line] + case.after:
        if len(command) > 126:
            raise ValueError(f"{case.name}: the command line is too long for DOS")
    return [f"CD \\C{number:03}", line] + case.after + ["CD \\"]


def check(number, case, drive):
    """The ways in which the run of `case` went wrong: an empty list if none."""
    folder = drive / f"C{number:03}"
    faults = []
    status_file = drive / "R" / f"{number:03}.ST"
    if not status_file.exists():
        return ["the launcher left no status"]
    words = status_file.read_text().split()
    if len(words) != 4 or words[0] == "launch":
        return [f"the launcher failed: {' '.join(words)}"]
    status, kind, _ticks, keys_left = words
    if kind != "0":
        faults.append(f"ended by termination type {kind}, not normally")
    if int(status) != case.status:
        faults.append(f"exit status {status}, expected {case.status}")
    if keys_left != case.keys_left:
        faults.append(f"keys left waiting {keys_left!r}, expected {case.keys_left!r}")

    stderr = (drive / "R" / f"{number:03}.ERR").read_bytes()
    expected = case.stderr.replace("\n", "\r\n").encode()
    if stderr != expected:
        faults.append(f"standard error {stderr!r}, expected {expected!r}")

    for name, data in case.files.items():
        if (folder / name).read_bytes() != data:
            faults.append(f"input {name} was changed")
    found = files_under(folder) - set(case.files) - set(case.links)
    wanted = {name for name, _ in case.pieces + case.made}
    if found != wanted:
        faults.append(f"files made: {sorted(found)}, expected {sorted(wanted)}")
    for name, data in case.pieces + case.made:
        path = folder / name
        if path.exists() and path.read_bytes() != data:
            faults.append(f"{name} holds {path.stat().st_size} bytes that are not the "
                          f"expected {len(data)}")
    return faults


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

    cases = [c for c in all_cases(options.paragraphs) if c.group == options.group]
    if not cases:
        print(f"no cases in group {options.group!r}")
        return 1

    # A read-only file stops only a user without the power to override it:
    # as root, DOSBox runs as nobody.
    user = None
    if any(c.read_only for c in cases) and os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            print("SKIPPED: running as root and setpriv is missing, so a read-only "
                  "file cannot be made to refuse a write")
            return SKIP
        probe = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                "--clear-groups", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            print(f"SKIPPED: cannot run as an unprivileged user here, so a read-only "
                  f"file cannot be made to refuse a write: {probe.stderr.strip()}")
            return SKIP
        user = NOBODY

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

    batch = []
    for number, case in enumerate(cases, start=1):
        prepare(case, drive / f"C{number:03}")
        batch += command_for(number, case)

    try:
        run_session(options.dosbox, session, batch, user=user)
    except RuntimeError as error:
        print(f"FAILED: {error}")
        return 1

    failed = 0
    for number, case in enumerate(cases, start=1):
        faults = check(number, case, drive)
        print(f"{'ok  ' if not faults else 'FAIL'} C{number:03} {case.name}")
        for fault in faults:
            print(f"       {fault}")
        failed += bool(faults)
    print(f"{len(cases) - failed} of {len(cases)} cases passed (session in {session})")
    if user is not None and not failed:
        shutil.rmtree(session, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
