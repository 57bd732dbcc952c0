#!/usr/bin/env python3
"""Plain ASCII text with CR LF line ends, as DOS and Windows users read it.

Usage: text_check.py FILE...   prints what is wrong; status 1 if anything is.
"""

import sys


def text_faults(name, data, widest=None):
    """What keeps `data` from being CR LF text of plain ASCII whose lines have
    at most `widest` characters."""
    faults = []
    if not data.endswith(b"\r\n"):
        faults.append(f"{name}: the last line has no CR LF")
    for number, line in enumerate(data.split(b"\r\n")[:-1], 1):
        if b"\r" in line or b"\n" in line:
            faults.append(f"{name}: line {number} does not end in CR LF")
        if any(b > 126 or (b < 32 and b != 9) for b in line.replace(b"\r", b"").replace(b"\n", b"")):
            faults.append(f"{name}: line {number} holds a byte that is not plain ASCII")
        if widest is not None and len(line) > widest:
            faults.append(f"{name}: line {number} has {len(line)} characters, more than {widest}")
    return faults


if __name__ == "__main__":
    found = []
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            found += text_faults(path, f.read())
    for fault in found:
        print(fault, file=sys.stderr)
    sys.exit(1 if found else 0)
