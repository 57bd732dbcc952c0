#!/usr/bin/env python3
"""Another process acting while carvex runs, at every moment that matters: a
piece name whose link leads to nothing, the file at its end made by someone
else; a piece renamed under a later piece's name; a chain of links to
nothing; a file of someone else's put in place of an empty piece before it is
removed. And chains of links on their own: as long as the system follows,
longer, a loop, a folder that is not there.

Each race is run once for every call of carvex that names one of the paths
of the row: strace stops carvex just after that call (SIGSTOP, which strace logs as
"stopped by SIGSTOP"), the other process acts, and carvex goes on. Whatever
the moment, carvex must neither write a file of someone else's without
emptying it first, nor count it as its own, nor change the input, nor remove
what it did not make. Every run is checked for its exit status, standard
error, an empty standard output and the exact contents of its folder.

Usage: races.py CARVEX

A row that cannot be arranged here says why and counts as skipped (status
77); on CI (CI=true) it fails instead.
"""

import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from harness import FULL, Reporter, Skip, check, folder_problems, pattern, pieces_of  # noqa: E402

STRACE = shutil.which("strace")
DATA = pattern(300000, seed=11)          # X.IN: three pieces of 100000
PIECES = dict(pieces_of("X", DATA, 100000))
THEIRS = pattern(250000, seed=12)        # a file that another process writes


def input_file():
    return {"X.IN": DATA}


def is_input(name):
    return f"Error: piece '{name}' is the input file".encode()


def also(name, earlier):
    return f"Error: piece '{name}' is also piece '{earlier}'".encode()


class Stepped:
    """carvex under strace, stopped just after each of its system calls on
    `paths` (relative to `folder`) until it ends."""

    def __init__(self, command, folder, args, paths):
        self.log = os.path.join(folder, "..", os.path.basename(folder) + ".strace")
        watched = []
        for path in paths:
            whole = os.path.join(folder, path)
            # Calls name a path as carvex spells it; calls on a descriptor
            # are matched by the path the system gives for it. A path that
            # exists is given as strace resolves it, or strace warns.
            watched += ["-P", path, "-P", os.path.realpath(whole) if os.path.exists(whole)
                        else os.path.join(os.path.realpath(folder), path)]
        # Only calls that name a file: one that moves bytes, stopped, would
        # be restarted and stopped again for ever.
        self.process = harness.start(
            [STRACE, "-qq", "-o", self.log, *watched, "-e", "trace=%file",
             "-e", "inject=%file:signal=SIGSTOP", *command, *args], folder, umask=0o022)
        self.seen = 0

    def stops(self, seconds=60):
        """Yields the line of each call that carvex is stopped after; gives
        up (and the run is killed as it ends) when none comes in `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            lines = self.read_log()
            stopped = [k for k, line in enumerate(lines) if line == "--- stopped by SIGSTOP ---"]
            if len(stopped) > self.seen:
                at = stopped[self.seen]
                calls = [line for line in lines[:at] if not line.startswith("---")]
                self.seen += 1
                yield calls[-1] if calls else ""
                self.resume()
                deadline = time.monotonic() + seconds
            elif self.process.poll() is not None:
                return
            else:
                time.sleep(0.002)

    def read_log(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def resume(self):
        for child in self.children():
            os.kill(child, signal.SIGCONT)

    def children(self):
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
                return [int(pid) for pid in f.read().split()]
        except FileNotFoundError:
            return []

    def finish(self):
        self.resume()
        ran = harness.finish(self.process, 60)
        os.unlink(self.log)
        return ran


def stepped_row(carvex, work, row):
    """Runs the race of `row` once with no act, to count the calls, then once
    for each call with the act just after it."""
    harness.native_only("the other process acts between the program's calls, as strace sees them")
    if not STRACE:
        raise Skip("no strace here")

    def attempt(act_at):
        problems = []
        with harness.case_folder(work, "race-", kept=lambda: bool(problems)) as folder:
            row.arrange(folder)
            command = row.command(carvex) if hasattr(row, "command") else [carvex]
            stepped = Stepped(command, folder, row.args, row.paths)
            acted = None
            count = 0
            for line in stepped.stops():
                count += 1
                if count == act_at:
                    acted = line if row.act(folder, line) else None
                elif hasattr(row, "watch"):
                    row.watch(folder)
            ran = stepped.finish()
            problems += row.expect(folder, ran, acted)
            if problems:
                problems.insert(0, f"the other process acting after call {act_at} of {count}: "
                                + (acted or "(it did not act)"))
        return count, problems

    count, problems = attempt(0)
    if problems:
        return problems
    for act_at in range(1, count + 1):
        _, problems = attempt(act_at)
        if problems:
            return problems
    return []


def stat_of(folder, name):
    try:
        return os.stat(os.path.join(folder, name))
    except FileNotFoundError:
        return None


# --- the rows ----------------------------------------------------------------

class LinkToNothingMadeInput:
    """X.ab is a link to nothing, t/new; the other process makes t/new a hard
    link of the input. From then on X.ab leads to the input: refused, the
    input untouched, and X.aa the first piece."""
    args = ["X.IN", "100000"]
    paths = ["X.ab", "t/new"]

    def arrange(self, folder):
        harness.write_file(folder, "X.IN", DATA)
        os.mkdir(os.path.join(folder, "t"))
        os.symlink("t/new", os.path.join(folder, "X.ab"))

    def act(self, folder, line):
        if stat_of(folder, "t/new") is not None:
            return False       # carvex made it: nothing to do any more
        os.link(os.path.join(folder, "X.IN"), os.path.join(folder, "t/new"))
        return True

    def expect(self, folder, ran, acted):
        base = {"X.IN": DATA, "X.ab": ("link", "t/new"), "t/": ("dir",)}
        if acted:
            # Before the first piece: nothing written; after: X.aa stays.
            before = "X.aa" not in os.listdir(folder)
            held = dict(base, **{"t/new": DATA}, **({} if before else {"X.aa": PIECES["X.aa"]}))
            problems = check(ran, 1, is_input("X.ab"))
            return problems + folder_problems(folder, held)
        return check(ran, 0, b"") + folder_problems(
            folder, dict(base, **{"t/new": PIECES["X.ab"], "X.aa": PIECES["X.aa"],
                                  "X.ac": PIECES["X.ac"]}))


class LinkToNothingMadeTheirs(LinkToNothingMadeInput):
    """The same window; the other process writes a file of 250000 bytes of
    its own at t/new. It is a file that was there, so it is emptied and takes
    piece ab: the pieces join to the input."""

    def act(self, folder, line):
        if stat_of(folder, "t/new") is not None:
            return False
        harness.write_file(folder, "t/new", THEIRS)
        return True

    def expect(self, folder, ran, acted):
        return check(ran, 0, b"") + folder_problems(
            folder, {"X.IN": DATA, "X.ab": ("link", "t/new"), "t/": ("dir",),
                     "t/new": PIECES["X.ab"], "X.aa": PIECES["X.aa"], "X.ac": PIECES["X.ac"]})


class PieceMoved:
    """Piece X.aa is renamed X.ac (or, `linked`, given the second name X.ac
    and then losing its first) once it is made. When X.ac is due, its file
    is piece aa's: refused, and piece aa's bytes stay in it."""
    args = ["X.IN", "100000"]
    paths = ["X.aa", "X.ab"]

    def __init__(self, linked):
        self.linked = linked

    def arrange(self, folder):
        harness.write_file(folder, "X.IN", DATA)

    def act(self, folder, line):
        if stat_of(folder, "X.aa") is None or stat_of(folder, "X.ac") is not None:
            return False
        aa, ac = os.path.join(folder, "X.aa"), os.path.join(folder, "X.ac")
        if self.linked:
            os.link(aa, ac)
            os.unlink(aa)
        else:
            os.rename(aa, ac)
        return True

    def expect(self, folder, ran, acted):
        if not acted:
            return check(ran, 0, b"") + folder_problems(folder, dict(input_file(), **PIECES))
        # X.aa took its bytes before or after the move: the file holds them
        # by the time X.ac is due, whichever.
        held = dict(input_file(), **{"X.ac": PIECES["X.aa"]})
        if "X.ab" in os.listdir(folder):
            held["X.ab"] = PIECES["X.ab"]
        return check(ran, 1, also("X.ac", "X.aa")) + folder_problems(folder, held)


class EmptyPieceReplaced:
    """The first write is refused (a file-size limit of 0): the piece that
    the run made, at the end of `links` from X.aa (a target may name the
    case's folder as {folder}), is removed, and nothing else. `replace`: at
    the first moment the piece is there, the other process renames a file of
    its own, empty, over it: that file stays."""
    args = ["X.IN", "100000"]

    def __init__(self, links, made, replace):
        self.links, self.made, self.replace = links, made, replace
        self.paths = [made] + [name for name, _ in links]

    def arrange(self, folder):
        harness.write_file(folder, "X.IN", DATA)
        harness.write_file(folder, "theirs", b"")
        for name in [name for name, _ in self.links] + [self.made]:
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        for name, target in self.links:
            os.symlink(target.format(folder=folder), os.path.join(folder, name))
        self.seen_made = False

    def watch(self, folder):
        self.seen_made = self.seen_made or stat_of(folder, self.made) is not None

    def act(self, folder, line):
        if not self.replace or self.seen_made or stat_of(folder, self.made) is None:
            return False
        os.rename(os.path.join(folder, "theirs"), os.path.join(folder, self.made))
        return True

    def expect(self, folder, ran, acted):
        held = dict(input_file())
        for name in [name for name, _ in self.links] + [self.made]:
            parts = name.split("/")[:-1]
            for k in range(len(parts)):
                held["/".join(parts[:k + 1]) + "/"] = ("dir",)
        for name, target in self.links:
            held[name] = ("link", target.format(folder=folder))
        held["theirs" if not acted else self.made] = b""
        return check(ran, 1, FULL.encode()) + folder_problems(folder, held)

    def command(self, carvex):
        """A file-size limit for carvex alone, not for strace's log."""
        return ["sh", "-c", 'ulimit -f 0 && exec "$0" "$@"', carvex]


def chain(links, made):
    """Links that follow each other from X.aa: L1, L2, ... and then `made`."""
    names = ["X.aa"] + [f"L{k}" for k in range(1, links)]
    return list(zip(names, names[1:] + [made]))


def chain_row(carvex, work, links, status, stderr, made):
    """A split of X.IN at 100000 where X.aa begins `links`: the run ends with
    `status` and `stderr`, the links stay, and `made` (or nothing) is the
    file that the chain's end holds afterwards."""
    def attempt(folder):
        harness.write_file(folder, "X.IN", DATA)
        for name, target in links:
            os.symlink(target, os.path.join(folder, name))
        ran = harness.run([*harness.program(carvex), *EmptyPieceReplaced.args], folder,
                          umask=0o022)
        held = dict(input_file(), **{name: ("link", target) for name, target in links})
        if made:
            held.update({made: PIECES["X.aa"], "X.ab": PIECES["X.ab"], "X.ac": PIECES["X.ac"]})
        return check(ran, status, stderr) + folder_problems(folder, held)

    return harness.in_case_folder(work, attempt, "chain-")


UNABLE = harness.TOO_MANY_FILES.format("X.aa").encode()

# (what, links, status, standard error, the chain's last name, made by the run)
CHAIN_ROWS = [
    # As many links as the system follows in one path: the last name made.
    ("a chain of 40 links to nothing", chain(40, "made"), 0, b"", "made"),
    ("a chain of 41 links to nothing", chain(41, "made"), 1, UNABLE, None),
    ("a chain of links that comes back to its start", chain(3, "X.aa"), 1, UNABLE, None),
    ("a chain into a folder that is not there", chain(2, "nowhere/made"), 1, UNABLE, None),
]

ROWS = [
    ("a link to nothing whose target becomes the input", LinkToNothingMadeInput()),
    ("a link to nothing whose target another process writes", LinkToNothingMadeTheirs()),
    ("a piece renamed under a later piece's name", PieceMoved(linked=False)),
    ("a piece linked under a later piece's name, its first name gone", PieceMoved(linked=True)),
    ("a chain of two links to nothing, the piece made at its end removed",
     EmptyPieceReplaced([("X.aa", "L2"), ("L2", "made")], "made", replace=False)),
    ("a chain through folders, relative and absolute, the piece at its end removed",
     EmptyPieceReplaced([("X.aa", "d/L2"), ("d/L2", "../e/L3"), ("e/L3", "{folder}/e/made")],
                        "e/made", replace=False)),
    ("an empty piece replaced by another process's file before it is removed",
     EmptyPieceReplaced([], "X.aa", replace=True)),
    ("at the end of a link, replaced by another process's file before it is removed",
     EmptyPieceReplaced([("X.aa", "made")], "made", replace=True)),
]


def main():
    carvex = os.path.abspath(sys.argv[1])
    work = harness.work_folder("carvex-races-")
    report = Reporter(work)
    for name, row in ROWS:
        report.row(name, lambda: stepped_row(carvex, work, row))
    for name, links, status, stderr, made in CHAIN_ROWS:
        report.row(name, lambda: chain_row(carvex, work, links, status, stderr, made))
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
