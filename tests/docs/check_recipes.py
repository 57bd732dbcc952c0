#!/usr/bin/env python3
"""Runs every command block of the documents, verbatim, on its own system.

    check_recipes.py --root ROOT --linux-page carvex.1 --dos-page CARVEX.TXT.mdoc \\
        --windows-page carvex.txt.mdoc --dos-program CARVEX.COM --windows-program carvex.exe

The blocks: every fenced block marked sh, bash or bat in README.md,
CONTRIBUTING.md and doc/*.md, and every literal block of the three manual
pages outside their DESCRIPTION. Each must follow a marker: "<!-- recipe
NAME -->" or '.\\" recipe NAME' runs it; "<!-- not run: REASON -->" or
'.\\" not run: REASON' says why it is not run here. A block with neither
fails the check, and so does a recipe whose NAME has no run below.

A recipe whose name begins with "windows-", or that stands in the Windows
page, runs as a batch under `wine cmd /c` (tests/windows/wine-run); one whose
name begins with "dos-", or that stands in the DOS page, runs as a batch in
one headless DOSBox session; every other one runs with `bash -e`. The
split, join (with its rename) and remove recipes of a document run as one
story, where a careless join goes wrong: the sender's folder holds the
pieces of an earlier, longer split of the same name and other files with
two-letter extensions. The join runs, as lines typed at a prompt (no -e),
three ways: where the original still is and a piece did not arrive (it must
end in failure, on DOS leave a joined file that is not the input, and leave
the original byte for byte), beside the stale pieces, and with the pieces
alone (the joined file must be the input). The remove recipe must take
exactly the pieces of the split and leave every other file as it was. The
install recipes run in a private root (PRIVATE_ROOT below).

What the emulators lack: under wine, certutil, fc and findstr are stubs that
print nothing and succeed, so the Windows recipes run with a certutil of our
own (tests/docs/certutil.cpp) beside them; DOSBox has neither FC nor FOR and
hands the host no errorlevel, so the DOS joins are judged by their files.
Each recipe of a manual page must also stand, line by line, in the manual
as rendered; a page's lines are those of its own system
(tests/docs/manual_page.py).
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from manual_page import system_lines
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from dos.dosbox import run_session  # noqa: E402

ESCAPES = {r"\(aq": "'", r"\(dq": '"', r"\-": "-", r"\&": "", r"\e": "\\"}
MARKDOWN_MARK = re.compile(r"<!-- (recipe ([a-z0-9-]+)|not run: .+) -->")
PAGE_MARK = re.compile(r'\.\\" (recipe ([a-z0-9-]+)|not run: .+)$')

class Fault(Exception):
    pass


# --- the blocks -----------------------------------------------------------

def markdown_blocks(path):
    """(marker match or None, info, text, line number) of every fenced block."""
    lines = path.read_text(encoding="utf-8").split("\n")
    blocks, i = [], 0
    while i < len(lines):
        fence = re.match(r"```(\w*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        i += 1
        body = []
        while lines[i] != "```":
            body.append(lines[i])
            i += 1
        i += 1
        before = lines[start - 1] if start > 0 else ""
        blocks.append((MARKDOWN_MARK.fullmatch(before), fence.group(1), "\n".join(body), start + 1))
    return blocks


def unescape(text):
    return re.sub(r"\\\(aq|\\\(dq|\\-|\\&|\\e", lambda m: ESCAPES[m.group(0)], text)


def page_blocks(path):
    """(marker match or None, text, line number among the page's own lines)
    of every literal block outside DESCRIPTION."""
    lines = system_lines(path)
    blocks, section = [], ""
    for i, line in enumerate(lines):
        if line.startswith(".Sh "):
            section = line[4:]
        if line.startswith(".Bd -literal") and section != "DESCRIPTION":
            end = lines.index(".Ed", i)
            text = "\n".join(unescape(l) for l in lines[i + 1:end])
            blocks.append((PAGE_MARK.fullmatch(lines[i - 1]), text, i + 1))
    return blocks


def rendered(page, text_path):
    if text_path is None:
        out = subprocess.run(["mandoc", "-T", "ascii", "-O", "width=78", str(page)],
                             check=True, capture_output=True).stdout.decode("ascii")
        out = re.sub(r".\x08", "", out)
    else:
        out = Path(text_path).read_bytes().decode("ascii").replace("\r\n", "\n")
    return {line.strip() for line in out.split("\n")}


# --- running a block on its system ----------------------------------------

class Runner:
    def __init__(self, options, work):
        self.root = Path(options.root).resolve()
        self.work = work
        self.host_program = self.root / "build" / "release" / "carvex"
        self.dos_program = Path(options.dos_program).resolve()
        self.windows_program = Path(options.windows_program).resolve()
        self.wine_run = self.root / "tests" / "windows" / "wine-run"
        self.dosbox = options.dosbox
        self.certutil = None

    @staticmethod
    def ended(what, status, folder, output, fails):
        """A recipe that should work must end with status 0, and one that
        should fail (a piece missing) must not."""
        if fails and status == 0:
            raise Fault(f"{what} ended with status 0 in {folder}, where it should fail:\n{output}")
        if not fails and status != 0:
            raise Fault(f"{what} ended with status {status} in {folder}:\n{output}")

    def bash(self, text, folder, fails=False, typed=False):
        """With `typed`, as lines typed at a prompt: without -e, so that a
        recipe stops at a failure only where it says so itself."""
        env = dict(os.environ, PATH=f"{self.host_program.parent}:{os.environ['PATH']}")
        shell = ["bash"] if typed else ["bash", "-e", "-o", "pipefail"]
        result = subprocess.run([*shell, "-c", text], cwd=folder, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.ended(" ".join(shell), result.returncode, folder, result.stdout + result.stderr, fails)
        return result.stdout

    def stand_in_certutil(self):
        """wine's certutil prints nothing and succeeds: the recipes run with
        tests/docs/certutil.cpp in its place, which prints the SHA-256 as
        Windows' certutil does."""
        if self.certutil is None:
            self.certutil = self.work / "certutil.exe"
            subprocess.run(["x86_64-w64-mingw32-g++-posix", "-std=c++17", "-O2", "-static",
                            "-o", str(self.certutil), str(self.root / "tests/docs/certutil.cpp")],
                           check=True)
        return self.certutil

    def wine(self, text, folder, fails=False):
        helpers = {"carvex.exe": self.windows_program, "certutil.exe": self.stand_in_certutil()}
        for name, program in helpers.items():
            shutil.copy(program, folder / name)
        (folder / "recipe.bat").write_bytes((text.replace("\n", "\r\n") + "\r\n").encode())
        result = subprocess.run([str(self.wine_run), "cmd", "/c", "recipe.bat"], cwd=folder,
                                stdin=subprocess.DEVNULL, capture_output=True)
        for name in ["recipe.bat", *helpers]:
            (folder / name).unlink()
        output = result.stdout.decode(errors="replace")
        self.ended("wine cmd /c", result.returncode, folder, output, fails)
        return output

    def dos(self, text, folder, fails=False):
        """A batch's errorlevel does not reach the host, and DOSBox's CALL
        with a redirection catches nothing: a DOS recipe's failure shows in
        its files, which the caller checks."""
        shutil.copy(self.dos_program, folder / "CARVEX.COM")
        try:
            run_session(self.dosbox, self.work, text.split("\n"), drive=folder, timeout=120)
        except RuntimeError as error:
            raise Fault(str(error)) from error
        (folder / "CARVEX.COM").unlink()

    def run(self, system, text, folder, fails=False, typed=False):
        """A batch goes on after a failed line in any case, as typed lines do."""
        if system == "linux":
            return self.bash(text, folder, fails, typed)
        return {"windows": self.wine, "dos": self.dos}[system](text, folder, fails)


# --- the scenarios ------------------------------------------------------------

def random_file(path, size, seed):
    block = hashlib.sha256(str(seed).encode()).digest() * 4096  # 128 KiB
    with open(path, "wb") as f:
        left = size
        while left:
            f.write(block[:min(left, len(block))])
            left -= min(left, len(block))
            block = hashlib.sha256(block[:64]).digest() + block[32:]


def contents(folder):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in folder.iterdir()
            if p.is_file()}


def names(base, count, upper=False):
    out = [f"{base}.{chr(97 + n // 26)}{chr(97 + n % 26)}" for n in range(count)]
    return [n.upper() for n in out] if upper else out


def split_on_host(runner, folder, name, maxlen):
    subprocess.run([str(runner.host_program), name, str(maxlen)], cwd=folder, check=True)


def expect(condition, what):
    if not condition:
        raise Fault(what)


def story(runner, system, blocks, scratch):
    """The split, join (with its rename) and remove recipes of one document
    as sender and receiver, beside stale pieces and look-alike files. The
    join runs three ways: where the original still is and a piece did not
    arrive (it must fail and leave the original byte for byte), beside the
    stale pieces, and with every piece alone (it must give the input); each
    time as typed at a prompt, where no -e stops a shell at a failure."""
    dos = system == "dos"
    base, ext = ("DATA", "ZIP") if dos else ("backup", "zip" if system == "windows" else "tar")
    size, maxlen, stale_maxlen = (50000, 20000, 2500) if dos else (250_000_000, 100_000_000,
                                                                    12_500_000)
    count, stale_count = -(-size // maxlen), -(-size // stale_maxlen)
    others = ["DATA.GZ", "DATA.7Z"] if dos else [f"{base}.gz", f"{base}.7z"]
    sender = scratch / "sender"
    sender.mkdir()
    original = f"{base}.{ext}"
    random_file(sender / original, size, seed=1)
    split_on_host(runner, sender, original, stale_maxlen)       # the earlier, longer split
    if dos:   # DOS keeps names in upper case
        for n in names(base, stale_count):
            (sender / n).rename(sender / n.upper())
    for i, other in enumerate(others):
        random_file(sender / other, 3000 + i, seed=10 + i)
    piece_names = names(base, count, upper=dos)
    stale = names(base, stale_count, upper=dos)[count:]
    input_sum = hashlib.sha256((sender / original).read_bytes()).hexdigest()
    before = contents(sender)

    # The trap is real: a wildcard join of this folder is not the input.
    glob = sorted(n for n in os.listdir(sender) if re.fullmatch(re.escape(base) + r"\...", n))
    joined = b"".join((sender / n).read_bytes() for n in glob)
    expect(hashlib.sha256(joined).hexdigest() != input_sum, "the stale pieces do not trap a glob")

    if "split" in blocks:
        runner.run(system, blocks["split"], sender)
    else:
        split_on_host(runner, sender, original, maxlen)
        if dos:
            for n in names(base, count):
                (sender / n).rename(sender / n.upper())
    for name in piece_names:
        expect((sender / name).exists(), f"the split recipe made no {name}")
    for name in [original] + others + stale:
        expect(contents(sender).get(name) == before[name], f"the split recipe changed {name}")

    done = [step for step in ("split", "join", "rename", "remove") if step in blocks]
    if "join" not in blocks:
        expect("remove" not in blocks, "a remove recipe without a join recipe")
        return f"{', '.join(done)} beside {len(stale)} stale pieces and {', '.join(others)}"
    join = blocks["join"] + ("\n" + blocks["rename"] if "rename" in blocks else "")
    missing = piece_names[1]

    def receiver(name, keep):
        """A receiver's folder: the sender's files that `keep` takes."""
        folder = scratch / name
        folder.mkdir()
        for p in sender.iterdir():
            if keep(p.name):
                shutil.copy(p, folder / p.name)
        return folder

    # 1. The original is still there and a piece did not arrive.
    folder = receiver("missing", lambda n: n != missing)
    had = contents(folder)
    runner.run(system, join, folder, fails=not dos, typed=True)
    left = contents(folder)
    expect(left.get(original) == had[original],
           f"the join with {missing} missing changed or removed the original {original}")
    new = [n for n in set(left) - set(had)]
    expect(all(left[n] != input_sum for n in new), f"a join without {missing} gave the input")
    for name, digest in had.items():
        expect(left.get(name) == digest, f"the join with {missing} missing changed {name}")

    # 2. Beside the stale pieces and the look-alikes, without the original;
    # 3. the pieces alone (and the checksum).
    story_folder = receiver("receiver", lambda n: n != original)
    lone = receiver("pieces", lambda n: n in piece_names or n not in before)
    for folder in (story_folder, lone):
        runner.run(system, join, folder, typed=True)
        got = hashlib.sha256((folder / original).read_bytes()).hexdigest()
        expect(got == input_sum, f"the join in {folder.name} does not give back the input")

    if "remove" in blocks:
        for folder in (story_folder, sender):
            kept = {n: s for n, s in contents(folder).items() if n not in piece_names}
            runner.run(system, blocks["remove"], folder)
            left = contents(folder)
            for name in piece_names:
                expect(name not in left, f"the remove recipe leaves {name} in {folder.name}")
            expect(left == kept, f"the remove recipe changed other files in {folder.name}: "
                                 f"{sorted(set(kept) ^ set(left))}")
    how = {"linux": "ended with a failure",
           "windows": "ended with a failure (certutil by a stand-in: wine's prints nothing)",
           "dos": "left a short JOINED.ZIP (no errorlevel reaches the host)"}[system]
    return (f"{', '.join(done)}; with {missing} missing the join {how} and the original stayed; "
            f"beside {len(stale)} stale pieces and {', '.join(others)}, and with the pieces alone, "
            f"the input")


def join_steps(runner, system, text, scratch):
    """The DOS join in steps: 21 pieces of BIG.ZIP into JOINED.ZIP, with every
    piece, and where BIG.ZIP still is and a piece did not arrive."""
    folder = scratch / "steps"
    folder.mkdir()
    random_file(folder / "BIG.ZIP", 20 * 1000 + 123, seed=3)
    data = (folder / "BIG.ZIP").read_bytes()
    split_on_host(runner, folder, "BIG.ZIP", 1000)
    for n in names("BIG", 21):
        (folder / n).rename(folder / n.upper())
    missing = folder.parent / "missing"
    shutil.copytree(folder, missing)
    (folder / "BIG.ZIP").unlink()
    (missing / "BIG.AK").unlink()
    runner.run(system, text, folder)
    expect((folder / "JOINED.ZIP").read_bytes() == data, "the joins in steps do not give the file")
    runner.run(system, text, missing)
    expect((missing / "BIG.ZIP").read_bytes() == data, "the joins in steps changed BIG.ZIP")
    expect((missing / "JOINED.ZIP").read_bytes() != data, "the joins in steps without BIG.AK "
                                                          "gave the file")
    return "21 pieces joined in three COPY /B steps; with BIG.AK missing BIG.ZIP stayed"


EXAMPLE_FILES = {"movie.mkv": 3_000_000, "report.zip": 40_000_000, "photos.zip": 3_000_000,
                 "PHOTOS.ZIP": 3_000_000, "DATA.ZIP": 50000}


def examples(runner, system, text, scratch):
    """Usage examples: each file made, the block run, the pieces joined by
    name on the host must be the file."""
    folder = scratch / "examples"
    folder.mkdir()
    used = [n for n in EXAMPLE_FILES if re.search(r"\b" + re.escape(n) + r"\b", text)]
    expect(used, "an example names no file of the table")
    for i, name in enumerate(used):
        random_file(folder / name, EXAMPLE_FILES[name], seed=20 + i)
    runner.run(system, text, folder)
    for name in used:
        line = next(l for l in text.split("\n") if name in l)
        words = line.split("#")[0].split()
        maxlen = int(words[2]) if len(words) > 2 else 1455360
        count = -(-EXAMPLE_FILES[name] // maxlen)
        base = name.split(".")[0]
        pieces = [p for p in os.listdir(folder) if p.lower() in names(base.lower(), count)]
        expect(len(pieces) == count, f"{name}: {len(pieces)} pieces, not {count}")
        joined = b"".join((folder / p).read_bytes() for p in sorted(pieces, key=str.lower))
        expect(joined == (folder / name).read_bytes(), f"{name}: the pieces are not the file")
    return f"{len(used)} example(s): the pieces of each join back to the file"


def fifo(runner, system, text, scratch):
    folder = scratch / "fifo"
    (folder / "photos").mkdir(parents=True)
    for i in range(3):
        random_file(folder / "photos" / f"p{i}.jpg", 30_000_000, seed=30 + i)
    runner.run(system, text + "\nwait", folder)
    pieces = sorted(p for p in os.listdir(folder) if p.startswith("stream.") and len(p) == 9)
    listing = subprocess.run("cat " + " ".join(pieces) + " | tar tf -", shell=True, cwd=folder,
                             check=True, capture_output=True, text=True).stdout.split()
    expect(sorted(listing) == ["photos/", "photos/p0.jpg", "photos/p1.jpg", "photos/p2.jpg"],
           f"the pieces of the stream hold {listing}")
    return f"a tar stream through a FIFO into {len(pieces)} pieces that tar reads back"


def in_root(runner, system, text, scratch):
    runner.bash(text, runner.root)
    return "ran in the repository"


# The install recipes run in a mount namespace of their own, where /usr,
# /var and /etc are overlays on a tmpfs: dpkg and cmake --install change
# only those, and the machine's package database and files stay as they were.
PRIVATE_ROOT = """\
set -e
mount -t tmpfs tmpfs "$1"
for top in usr var etc; do
    mkdir "$1/$top" "$1/$top.work"
    mount -t overlay overlay -o "lowerdir=/$top,upperdir=$1/$top,workdir=$1/$top.work" "/$top"
done
bash -e -o pipefail -c "$2" >"$1/out"
cat "$1/out"
bash -e -c "$3"
"""


def machine_state():
    """What an install recipe would change on the machine itself."""
    status = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", "carvex"],
                            capture_output=True, text=True).stdout
    return status, [p for p in ("/usr/bin/carvex", "/usr/local/bin/carvex",
                                "/usr/local/share/man/man1/carvex.1") if Path(p).exists()]


def in_private_root(runner, text, scratch, after):
    before = machine_state()
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c",
                             PRIVATE_ROOT, "private-root", str(scratch), text, after],
                            cwd=runner.root, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise Fault(f"in a private root, status {result.returncode}:\n"
                    f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    expect(machine_state() == before, f"the machine changed: {before} -> {machine_state()}")
    return result.stdout


def install_deb(runner, system, text, scratch):
    out = in_private_root(runner, text, scratch, "[ ! -e /usr/bin/carvex ] || "
                          "{ echo 'carvex is still installed after dpkg -r'; exit 1; }")
    expect("/usr/bin/carvex" in out.split("\n"), "dpkg -L carvex does not list /usr/bin/carvex")
    return "installed, listed and removed in a private root: the machine's dpkg is as it was"


def install_source(runner, system, text, scratch):
    in_private_root(runner, text, scratch, "[ ! -e /usr/local/bin/carvex ] || "
                    "{ echo 'the manifest did not remove carvex'; exit 1; }")
    return "installed and removed by its manifest in a private root"


def quick_start(runner, system, text, scratch):
    clone = scratch / "clone"
    subprocess.run(["git", "clone", "-q", str(runner.root), str(clone)], check=True)
    out = runner.bash(text, clone)
    expect("joined back: identical" in out, "the quick start did not join the sample back")
    return "ran in a fresh clone: joined back: identical"


SINGLE = {
    "quick-start": quick_start,
    "install-deb": install_deb, "install-source": install_source,
    "build-dos": in_root, "build-dos-com": in_root, "build-windows": in_root,
    "bench": in_root, "fuzz": in_root,
    "example-stick": examples, "example-mail": examples, "example-diskette": examples,
    "example-dos": examples, "examples": examples,
    "linux-fifo": fifo, "dos-join-steps": join_steps,
}
STORY_STEPS = {"split", "join", "rename", "remove"}


def system_of(name, page_system):
    if page_system:
        return page_system
    if name.startswith("windows-"):
        return "windows"
    if name.startswith("dos-"):
        return "dos"
    return "linux"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--linux-page", required=True)
    parser.add_argument("--dos-page", required=True)
    parser.add_argument("--dos-text", required=True)
    parser.add_argument("--windows-page", required=True)
    parser.add_argument("--windows-text", required=True)
    parser.add_argument("--dos-program", required=True)
    parser.add_argument("--windows-program", required=True)
    parser.add_argument("--dosbox", default="dosbox")
    parser.add_argument("--only", help="run only the recipes of this document")
    options = parser.parse_args()
    root = Path(options.root).resolve()

    faults = []
    documents = []   # (document, system of the page or None, [(name, text)])
    for path in [root / "README.md", root / "CONTRIBUTING.md", *sorted((root / "doc").glob("*.md"))]:
        recipes = []
        for mark, info, text, line in markdown_blocks(path):
            if info not in ("sh", "bash", "bat"):
                continue
            where = f"{path.relative_to(root)}:{line}"
            if mark is None:
                faults.append(f"{where}: a command block with no recipe or not-run marker")
            elif mark.group(2):
                recipes.append((mark.group(2), text, where))
        documents.append((str(path.relative_to(root)), None, recipes))
    for system, page, text_path in (("linux", options.linux_page, None),
                                    ("dos", options.dos_page, options.dos_text),
                                    ("windows", options.windows_page, options.windows_text)):
        page = Path(page)
        shown = rendered(page, text_path)
        recipes = []
        for mark, text, line in page_blocks(page):
            where = f"{page.name}:{line}"
            if mark is None:
                faults.append(f"{where}: a literal block with no recipe or not-run marker")
                continue
            for l in text.split("\n"):
                if l.strip() not in shown:
                    faults.append(f"{where}: {l.strip()!r} is not a line of the rendered manual")
            if mark.group(2):
                recipes.append((mark.group(2), text, where))
        documents.append((page.name, system, recipes))

    # On the disk of the build folder: a tmpfs (/dev/shm) may be too small
    # for the stories' 250 MB files.
    (root / "build").mkdir(exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="docs-recipes-", dir=root / "build"))
    runner = Runner(options, work)
    ran = 0
    try:
        for document, page_system, recipes in documents:
            if options.only and options.only != document:
                continue
            stories = {}
            for name, text, where in recipes:
                step = name.split("-", 1)[-1]
                system = system_of(name, page_system)
                scratch = Path(tempfile.mkdtemp(dir=work))
                try:
                    if name in SINGLE:
                        note = SINGLE[name](runner, system, text, scratch)
                    elif step in STORY_STEPS:
                        stories.setdefault(system, {})[step] = text
                        continue
                    else:
                        raise Fault(f"no run for a recipe named {name}")
                    print(f"ok   {where} {name} [{system}]: {note}", flush=True)
                    ran += 1
                except Fault as fault:
                    faults.append(f"{where} {name} [{system}]: {fault}")
                finally:
                    shutil.rmtree(scratch, ignore_errors=True)
            for system, blocks in stories.items():
                scratch = Path(tempfile.mkdtemp(dir=work))
                try:
                    note = story(runner, system, blocks, scratch)
                    print(f"ok   {document} {system} story: {note}", flush=True)
                    ran += len(blocks)
                except Fault as fault:
                    faults.append(f"{document} {system} story: {fault}")
                finally:
                    shutil.rmtree(scratch, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for fault in faults:
        print("FAIL", fault)
    print(f"{ran} recipes ran, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
