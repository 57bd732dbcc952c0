"""One system's lines of a manual page that the build made from
doc/carvex.mdoc: the lines that mandoc renders for that page's system.

The page names its system in ".ds system NAME" and holds two forms of
conditional, neither inside another: ".if '\\*[system]'NAME' \\{\\" (the
lines up to ".\\}" stand in NAME's page alone) and ".if !'\\*[system]'NAME'
\\{\\" (in every page but NAME's). Any other conditional is a fault here,
so that this reading and mandoc's cannot part.
"""

import re
from pathlib import Path

SYSTEM = re.compile(r"\.ds system (linux|dos|windows)")
OPEN = re.compile(r"\.if (!?)'\\\*\[system\]'(linux|dos|windows)' \\\{\\")
CLOSE = ".\\}"


def system_lines(page):
    lines = Path(page).read_text(encoding="utf-8").split("\n")
    named = [m.group(1) for m in map(SYSTEM.fullmatch, lines) if m]
    if len(named) != 1:
        raise ValueError(f"{page}: not one '.ds system NAME' line but {len(named)}")
    out, keep, inside = [], True, False
    for number, line in enumerate(lines, 1):
        opened = OPEN.fullmatch(line)
        if opened:
            if inside:
                raise ValueError(f"{page}:{number}: a conditional inside another")
            inside, keep = True, (opened.group(2) == named[0]) != (opened.group(1) == "!")
        elif line == CLOSE:
            if not inside:
                raise ValueError(f"{page}:{number}: '.\\}}' outside a conditional")
            inside, keep = False, True
        elif not line.startswith('.\\"') and (re.match(r"[.'](if|ie|el)\b", line) or
                                               "\\{" in line or "\\}" in line):
            raise ValueError(f"{page}:{number}: a conditional of another form: {line}")
        elif keep:
            out.append(line)
    if inside:
        raise ValueError(f"{page}: a conditional without its '.\\}}'")
    return out
