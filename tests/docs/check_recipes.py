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
split, join and remove recipes of a document run as one story, where a
careless join goes wrong: the sender's folder holds the pieces of an earlier,
longer split of the same name and other files with two-letter extensions;
the receiver's folder gets every one of those. Afterwards the joined file
must be the input, and the remove recipe must have taken exactly the pieces
of the split and left every other file as it was.

What the emulators lack: under wine, certutil and fc are stubs that print
nothing and succeed, so the SHA-256 of the joined file is checked on Linux;
DOSBox has neither FC nor FOR, so the comparison is made from the host.
Each recipe of a manual page must also stand, line by line, in the manual
as rendered.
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
    """(marker match or None, text, line number) of every literal block
    outside DESCRIPTION."""
    lines = path.read_text(encoding="utf-8").split("\n")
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

    def bash(self, text, folder, env=None):
        path = dict(os.environ, PATH=f"{self.host_program.parent}:{os.environ['PATH']}")
        path.update(env or {})
        result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=folder, env=path,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode != 0:
            raise Fault(f"bash -e ended with status {result.returncode} in {folder}:\n"
                        f"{result.stdout}{result.stderr}")
        return result.stdout

    def wine(self, text, folder):
        shutil.copy(self.windows_program, folder / "carvex.exe")
        (folder / "recipe.bat").write_bytes((text.replace("\n", "\r\n") + "\r\n").encode())
        result = subprocess.run([str(self.wine_run), "cmd", "/c", "recipe.bat"], cwd=folder,
                                stdin=subprocess.DEVNULL, capture_output=True)
        (folder / "recipe.bat").unlink()
        (folder / "carvex.exe").unlink()
        if result.returncode != 0:
            raise Fault(f"wine cmd /c ended with status {result.returncode} in {folder}:\n"
                        f"{result.stdout.decode(errors='replace')}")
        return result.stdout.decode(errors="replace")

    def dos(self, text, folder):
        shutil.copy(self.dos_program, folder / "CARVEX.COM")
        try:
            run_session(self.dosbox, self.work, text.split("\n"), drive=folder, timeout=120)
        except RuntimeError as error:
            raise Fault(str(error)) from error
        (folder / "CARVEX.COM").unlink()

    def run(self, system, text, folder):
        return {"linux": self.bash, "windows": self.wine, "dos": self.dos}[system](text, folder)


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
    """The split, join and remove recipes of one document as sender and
    receiver, beside stale pieces and look-alike files."""
    dos = system == "dos"
    base, ext = ("DATA", "ZIP") if dos else ("backup", "zip" if system == "windows" else "tar")
    size, maxlen, stale_maxlen = (50000, 20000, 2500) if dos else (250_000_000, 100_000_000,
                                                                    12_500_000)
    count, stale_count = -(-size // maxlen), -(-size // stale_maxlen)
    others = ["DATA.GZ", "DATA.7Z"] if dos else [f"{base}.gz", f"{base}.7z"]
    sender, receiver = scratch / "sender", scratch / "receiver"
    sender.mkdir()
    receiver.mkdir()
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

    if dos:
        (sender / "JOINED.ZIP").unlink(missing_ok=True)
    if "split" in blocks:
        runner.run(system, blocks["split"], sender)
    elif dos and "join" in blocks and "CARVEX" in blocks["join"]:
        pass   # the README's DOS block splits, joins and removes in one folder
    else:
        split_on_host(runner, sender, original, maxlen)
        if dos:
            for n in names(base, count):
                (sender / n).rename(sender / n.upper())

    if dos and "CARVEX" in blocks.get("join", ""):
        runner.run(system, blocks["join"], sender)
        after = contents(sender)
        expect(after.get("JOINED.ZIP") == input_sum, "the DOS recipe does not join the input")
        for name in piece_names:
            expect(name not in after, f"the DOS recipe leaves {name}")
        for name in [original] + others + stale:
            expect(after.get(name) == before[name], f"the DOS recipe changed or removed {name}")
        return "split, joined and removed by name in one folder under DOSBox (FC is missing there: "\
               "compared from the host)"

    for name in piece_names:
        expect((sender / name).exists(), f"the split recipe made no {name}")
    for name in [original] + others + stale:
        expect(contents(sender).get(name) == before[name], f"the split recipe changed {name}")

    # The receiver gets every file of the sender's folder but the input.
    for p in sender.iterdir():
        if p.name != original:
            shutil.copy(p, receiver / p.name)
    if "join" in blocks:
        runner.run(system, blocks["join"], receiver)
        got = hashlib.sha256((receiver / original).read_bytes()).hexdigest()
        expect(got == input_sum, "the join recipe does not give back the input")
    if "remove" in blocks:
        for folder in (receiver, sender):
            kept = {n: s for n, s in contents(folder).items() if n not in piece_names}
            runner.run(system, blocks["remove"], folder)
            left = contents(folder)
            for name in piece_names:
                expect(name not in left, f"the remove recipe leaves {name} in {folder.name}")
            expect(left == kept, f"the remove recipe changed other files in {folder.name}: "
                                 f"{sorted(set(kept) ^ set(left))}")
    done = [step for step in ("split", "join", "remove") if step in blocks]
    note = {"windows": " (certutil is a stub under wine: SHA-256 checked on Linux)",
            "dos": " (FC is missing in DOSBox: compared from the host)"}.get(system, "")
    return f"{', '.join(done)} beside {len(stale)} stale pieces and {', '.join(others)}{note}"


def join_steps(runner, system, text, scratch):
    """The DOS join in steps: 21 pieces of BIG.ZIP."""
    folder = scratch / "steps"
    folder.mkdir()
    random_file(folder / "BIG.ZIP", 20 * 1000 + 123, seed=3)
    data = (folder / "BIG.ZIP").read_bytes()
    split_on_host(runner, folder, "BIG.ZIP", 1000)
    (folder / "BIG.ZIP").unlink()
    for n in names("BIG", 21):
        (folder / n).rename(folder / n.upper())
    runner.run(system, text, folder)
    expect((folder / "BIG.ZIP").read_bytes() == data, "the joins in steps do not give the file")
    return "21 pieces joined in three COPY /B steps"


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


def in_root(runner, system, text, scratch, check=None):
    out = runner.bash(text, runner.root)
    if check:
        check(out)
    return "ran in the repository"


def quick_start(runner, system, text, scratch):
    clone = scratch / "clone"
    subprocess.run(["git", "clone", "-q", str(runner.root), str(clone)], check=True)
    out = runner.bash(text, clone)
    expect("joined back: identical" in out, "the quick start did not join the sample back")
    return "ran in a fresh clone: joined back: identical"


def after_install_deb(out):
    expect("/usr/bin/carvex" in out.split("\n"), "dpkg -L carvex does not list /usr/bin/carvex")
    expect(not Path("/usr/bin/carvex").exists(), "carvex is still installed after dpkg -r")


def after_install_source(out):
    expect(not Path("/usr/local/bin/carvex").exists(), "the manifest did not remove carvex")


SINGLE = {
    "quick-start": quick_start,
    "install-deb": lambda r, s, t, d: in_root(r, s, t, d, after_install_deb),
    "install-source": lambda r, s, t, d: in_root(r, s, t, d, after_install_source),
    "build-dos": in_root, "build-dos-com": in_root, "build-windows": in_root,
    "bench": in_root, "fuzz": in_root,
    "example-stick": examples, "example-mail": examples, "example-diskette": examples,
    "example-dos": examples, "examples": examples,
    "linux-fifo": fifo, "dos-join-steps": join_steps,
}
STORY_STEPS = {"split", "join", "remove"}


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
