#!/usr/bin/env python3
"""A program's texts against the list of messages in its manual.

    check_messages.py --page PAGE --program FILE [--prefixed] [--text TEXT]

PAGE is one system's page of the manual as the build makes it from
doc/carvex.mdoc (build/release/doc/carvex.1, build/dos/CARVEX.TXT.mdoc,
build/windows/carvex.txt.mdoc). Its list of messages is the tag list of its
DIAGNOSTICS or MESSAGES section: the head of every item is one line that the
program can print, with a placeholder word (filename, piece, earlier) where
the program puts a name and a number where it puts one.

FILE is the program (its ELF file, for DOS the link carvex_com.elf, or the
.exe). Its texts are the lines of the printable runs of its read-only data
(.rodata, or .rdata of a PE file) that hold a word of two letters or more
besides their placeholders. With --prefixed, only the lines of runs that
begin with "Error: " or "Usage: " count: the read-only data of the static
.exe also holds the C runtime's texts, which carvex never prints. (That the
.COM holds no text outside its read-only data is checked by
tests/dos/check_com.py.)

Every text of the program must be a message of the list, with %s standing
for a name, %c for a character and %ld for a number; every message of the
list must be a text of the program. With --text, every message must also
stand as a whole line in TEXT, the rendered manual (with mandoc when TEXT is
the page itself), as the user reads it.
"""

import argparse
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

from manual_page import system_lines

ESCAPES = {r"\(aq": "'", r"\(dq": '"', r"\-": "-", r"\&": "", r"\e": "\\"}
INLINE_MACROS = {"Ar", "Sy", "Li", "Em", "Cm", "Ql"}


def unescape(text):
    return re.sub(r"\\\(aq|\\\(dq|\\-|\\&|\\e", lambda m: ESCAPES[m.group(0)], text)


def item_text(arguments):
    """The text of an .It line as mandoc prints it: macro names dropped,
    Ns joining its neighbours without a blank, quoted arguments kept whole."""
    words = shlex.split(arguments.replace("\\", "\\\\"), posix=True)
    out, glue = "", True
    for word in words:
        if word == "Ns":
            glue = True
            continue
        if word in INLINE_MACROS:
            continue
        out += ("" if glue else " ") + unescape(word)
        glue = False
    return out


def manual_messages(page):
    lines = system_lines(page)
    messages, inside = [], False
    for line in lines:
        if line.startswith(".Sh "):
            inside = line.split(None, 1)[1] in ("DIAGNOSTICS", "MESSAGES")
        elif inside and line.startswith(".It "):
            messages.append(item_text(line[4:]))
    return messages


def read_only_data(program):
    data = Path(program).read_bytes()
    if data[:2] == b"MZ":
        objcopy, section = "x86_64-w64-mingw32-objcopy", ".rdata"
    else:
        objcopy, section = "objcopy", ".rodata"
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run([objcopy, "-O", "binary", "--only-section=" + section, program, out.name],
                       check=True)
        return Path(out.name).read_bytes()


def program_texts(program, prefixed):
    texts = []
    for run in re.findall(rb"[\t\n\r -~]{2,}", read_only_data(program)):
        run = run.decode("ascii")
        if prefixed and not re.match(r"(Error|Usage): ", run):
            continue
        for line in re.split(r"\r?\n", run):
            if re.search(r"[A-Za-z]{2,}", re.sub(r"%ld|%s|%c", "", line)):
                texts.append(line)
    return texts


def pattern_of(text):
    places = {"%s": r"\S+", "%c": r"\S", "%ld": r"-?[0-9]+"}
    return "".join(places.get(p, re.escape(p)) for p in re.split(r"(%ld|%s|%c)", text))


def rendered_lines(text_path, page):
    if text_path == page:
        out = subprocess.run(["mandoc", "-T", "ascii", "-O", "width=78", page], check=True,
                             capture_output=True).stdout.decode("ascii")
        out = re.sub(r".\x08", "", out)
    else:
        out = Path(text_path).read_bytes().decode("ascii")
    return {line.strip() for line in out.replace("\r\n", "\n").split("\n")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--page", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--prefixed", action="store_true")
    parser.add_argument("--text")
    options = parser.parse_args()

    messages = manual_messages(options.page)
    texts = program_texts(options.program, options.prefixed)
    faults = []
    if not messages:
        faults.append(f"{options.page} lists no message")
    if not texts:
        faults.append(f"{options.program} holds no text")
    for text in texts:
        if not any(re.fullmatch(pattern_of(text), m) for m in messages):
            faults.append(f"the program's text {text!r} is not in the manual's list")
    for message in messages:
        if not any(re.fullmatch(pattern_of(t), message) for t in texts):
            faults.append(f"the manual lists {message!r}, which the program cannot print")
    if options.text:
        shown = rendered_lines(options.text, options.page)
        for message in messages:
            if message not in shown:
                faults.append(f"{message!r} is not a line of {options.text} as rendered")
    for fault in faults:
        print("FAIL", fault)
    if not faults:
        print(f"messages: the {len(texts)} texts of {Path(options.program).name} are the "
              f"{len(messages)} messages that {Path(options.page).name} lists")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
