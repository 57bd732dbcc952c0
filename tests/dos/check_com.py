#!/usr/bin/env python3
"""Checks of CARVEX.COM as a file, without DOS.

    check_com.py startup --elf carvex_com.elf --com CARVEX.COM
    check_com.py manual  --elf carvex_com.elf --com CARVEX.COM --manual CARVEX.TXT

startup: the start-up's first instructions must run on an 8086. The bytes
of the image from the entry up to `memory_ok` are run by a small 8086
interpreter that knows only 8086 instructions (any other byte, a 66h or 67h
prefix included, fails the check), on models of how an 8086, a 286 in real
mode and a 386 keep bits 12 to 15 of FLAGS, with more and less memory than
the program keeps. The interpreter follows the code to the int 21h calls it
makes and reads the text written and the exit status from them. It proves
what the bytes do on those flag models; it is not a real 8086 or 286. The
stretch before `cpu_ok` is also disassembled as 8086 code with objdump, which
must show no 32-bit operand or address.

manual: no stretch of the image outside its read-only data holds a run of
text that could be a message (tests/docs/check_messages.py checks the texts
of the read-only data against the manual's MESSAGES, .ci/check-docs runs
it), and the memory figure that the manual states is the one the program
checks for.
"""

import argparse
import re
import struct
import subprocess
import sys
from pathlib import Path

ORIGIN = 0x100


# --- the ELF file of the link ------------------------------------------------

def read_elf(path):
    """The sections (name -> (address, size)) and symbols (name -> value)."""
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        raise SystemExit(f"{path}: not a 32-bit ELF file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]

    def text_at(table, offset):
        return data[table + offset:data.index(b"\0", table + offset)].decode()

    sections, symbols = {}, {}
    for h in headers:
        sections[text_at(names_at, h[0])] = (h[3], h[5])
    for h in headers:
        if h[1] == 2:  # SHT_SYMTAB
            strings = headers[h[6]][4]
            for i in range(h[5] // 16):
                name, value = struct.unpack_from("<II", data, h[4] + i * 16)
                if name:
                    symbols[text_at(strings, name)] = value
    return sections, symbols


# --- an 8086 interpreter for the start-up ------------------------------------

class Model:
    """How a processor keeps FLAGS: which bits POPF can change, and which
    bits PUSHF always shows as set."""

    def __init__(self, name, writable, always_set):
        self.name, self.writable, self.always_set = name, writable, always_set


# The arithmetic flags, TF, IF, DF and bit 1 exist on all three. An 8086 has
# no bits 12 to 15 and reads them as set; a 286 in real mode cannot change
# bits 12 to 14 (its I/O privilege level and nested-task flag stay 0); a
# 386 in real mode can. Bit 15 is 0 on both.
MODELS = [Model("8086", 0x0FD5, 0xF002), Model("286", 0x0FD5, 0x0002), Model("386", 0x7FD5, 0x0002)]

REGISTERS = ["ax", "cx", "dx", "bx", "sp", "bp", "si", "di"]


class Stop(Exception):
    pass


def run_startup(image, symbols, model, paragraphs_given, start_flags):
    """Runs the image from the entry on `model` until it reaches memory_ok
    or ends through int 21h 4Ch. Returns (how, text written, status)."""
    memory = bytearray(0x10000)
    memory[ORIGIN:ORIGIN + len(image)] = image
    segment = 0x1000
    struct.pack_into("<H", memory, 2, segment + paragraphs_given)  # PSP: end of our memory
    r = dict.fromkeys(REGISTERS, 0)
    r["sp"] = 0xFFFE
    flags = (start_flags & model.writable) | model.always_set
    ip = symbols["_start"]
    memory_ok = symbols["memory_ok"]
    written = b""

    def word(at):
        return struct.unpack_from("<H", memory, at)[0]

    def push(value):
        r["sp"] = (r["sp"] - 2) & 0xFFFF
        struct.pack_into("<H", memory, r["sp"], value & 0xFFFF)

    def pop():
        value = word(r["sp"])
        r["sp"] = (r["sp"] + 2) & 0xFFFF
        return value

    def logic(value, carry=False):
        nonlocal flags
        value &= 0xFFFF
        flags &= ~0x08C5  # OF, SF, ZF, PF, CF
        if carry:
            flags |= 0x0001
        if value == 0:
            flags |= 0x0040
        if value & 0x8000:
            flags |= 0x0080
        if bin(value & 0xFF).count("1") % 2 == 0:
            flags |= 0x0004
        return value

    for _ in range(200):
        if ip == memory_ok:
            return "memory_ok", written, None, flags, r["sp"]
        op = memory[ip]
        if op in (0x66, 0x67) or op == 0x0F:
            raise Stop(f"{model.name}: {op:02x}h at {ip:04x}h is not an 8086 instruction")
        if op == 0x9C:                                   # pushf
            push(flags & 0xFFFF)
            ip += 1
        elif op == 0x9D:                                 # popf
            flags = (pop() & model.writable) | model.always_set
            ip += 1
        elif 0x50 <= op <= 0x57:                         # push r16
            push(r[REGISTERS[op - 0x50]])
            ip += 1
        elif 0x58 <= op <= 0x5F:                         # pop r16
            r[REGISTERS[op - 0x58]] = pop()
            ip += 1
        elif op in (0x89, 0x8B, 0x29) and memory[ip + 1] >= 0xC0:   # mov, sub r16, r16
            modrm = memory[ip + 1]
            a, b = REGISTERS[modrm & 7], REGISTERS[(modrm >> 3) & 7]
            if op == 0x8B:
                a, b = b, a
            if op == 0x29:
                r[a] = logic(r[a] - r[b], carry=r[b] > r[a])
            else:
                r[a] = r[b]
            ip += 2
        elif op == 0x8C and memory[ip + 1] >> 3 == 0x19:   # mov %cs, r16
            r[REGISTERS[memory[ip + 1] & 7]] = segment
            ip += 2
        elif op in (0x25, 0x0D, 0x3D, 0xA9):             # and, or, cmp, test ax, imm16
            value = word(ip + 1)
            if op == 0x25:
                r["ax"] = logic(r["ax"] & value)
            elif op == 0x0D:
                r["ax"] = logic(r["ax"] | value)
            elif op == 0x3D:
                logic(r["ax"] - value, carry=value > r["ax"])
            else:
                logic(r["ax"] & value)
            ip += 3
        elif op == 0xA1:                                 # mov moffs16, %ax
            r["ax"] = word(word(ip + 1))
            ip += 3
        elif 0xB8 <= op <= 0xBF:                         # mov imm16, r16
            r[REGISTERS[op - 0xB8]] = word(ip + 1)
            ip += 3
        elif op == 0xB4:                                 # mov imm8, %ah
            r["ax"] = (r["ax"] & 0xFF) | memory[ip + 1] << 8
            ip += 2
        elif op in (0x72, 0x74, 0x75, 0xEB):             # jb, je, jne, jmp rel8
            taken = {0x72: flags & 1, 0x74: flags & 0x40, 0x75: not flags & 0x40, 0xEB: True}[op]
            ip += 2
            if taken:
                ip = (ip + struct.unpack_from("<b", memory, ip - 1)[0]) & 0xFFFF
        elif op == 0xFC:                                 # cld
            flags &= ~0x0400
            ip += 1
        elif op == 0xCD and memory[ip + 1] == 0x21:      # int 21h
            function = r["ax"] >> 8
            if function == 0x40 and r["bx"] == 2:
                written += bytes(memory[r["dx"]:r["dx"] + r["cx"]])
            elif function == 0x4C:
                return "exit", written, r["ax"] & 0xFF, flags, r["sp"]
            else:
                raise Stop(f"{model.name}: int 21h function {function:02x}h before memory_ok")
            ip += 2
        else:
            raise Stop(f"{model.name}: {op:02x}h at {ip:04x}h is not an instruction of the "
                       f"8086 that the start-up is expected to use")
        if not ORIGIN <= ip < ORIGIN + len(image):
            raise Stop(f"{model.name}: ran out of the image to {ip:04x}h")
    raise Stop(f"{model.name}: no end after 200 instructions")


def check_startup(options):
    sections, symbols = read_elf(options.elf)
    image = Path(options.com).read_bytes()
    for name in ("_start", "cpu_ok", "memory_ok", "__paragraphs"):
        if name not in symbols:
            return [f"the link has no symbol {name}"]
    paragraphs = symbols["__paragraphs"]
    faults = []

    # objdump's view of the stretch that must be 8086 code.
    start, end = symbols["_start"] - ORIGIN, symbols["cpu_ok"] - ORIGIN
    listing = subprocess.run(
        ["objdump", "-D", "-b", "binary", "-m", "i8086", f"--start-address={start}",
         f"--stop-address={end}", options.com], capture_output=True, text=True, check=True).stdout
    lines = [line for line in listing.splitlines() if re.match(r"\s+[0-9a-f]+:\t", line)]
    if not lines:
        faults.append("objdump shows no instruction before cpu_ok")
    for line in lines:
        _, code, *text = line.split("\t")
        text = " ".join(text)
        if (re.search(r"\b(66|67|0f)\b", code.split()[0]) or "(bad)" in text
                or re.search(r"data32|addr32|%e[a-ds][xip]|%e[sd]i", text)):
            faults.append(f"not 8086 code before cpu_ok: {line.strip()}")

    too_old = b"Error: carvex needs a 386 or later"
    no_room = b"Not enough memory"
    runs = []
    for model in MODELS:
        for start_flags in (0x0202, 0x0002, 0x0602):   # IF set, IF clear, DF set too
            for given, enough in ((paragraphs, True), (paragraphs - 1, False), (0x1000, True)):
                runs.append((model, start_flags, given, enough))
    for model, start_flags, given, enough in runs:
        where = f"{model.name}, flags {start_flags:04x}h, {given} paragraphs"
        try:
            how, written, status, flags, sp = run_startup(image, symbols, model, given, start_flags)
        except Stop as stop:
            faults.append(f"{where}: {stop}")
            continue
        if model.name != "386":
            wanted = ("exit", too_old, 1)
        elif not enough:
            wanted = ("exit", no_room, 1)
        else:
            wanted = ("memory_ok", b"", None)
        if (how, written, status) != wanted:
            faults.append(f"{where}: ended at {how} with {written!r}, status {status}; "
                          f"expected {wanted}")
        elif how == "memory_ok":
            # TF, IF and bits 12 to 14 as DOS gave them, DF cleared; the
            # arithmetic flags are the comparison's.
            control = 0x7300
            expected = start_flags & model.writable & control
            if flags & (control | 0x0400) != expected or sp != 0xFFFE:
                faults.append(f"{where}: at memory_ok the flags are {flags:04x}h and SP "
                              f"{sp:04x}h, not {expected:04x}h (TF, IF, IOPL, NT, DF) "
                              f"and FFFEh as given")
    if not faults:
        print(f"start-up: 8086 code up to cpu_ok ({len(lines)} instructions); "
              f"{len(runs)} runs on the 8086, 286 and 386 flag models end as expected "
              f"({paragraphs} paragraphs needed)")
    return faults


# --- the image and the manual -------------------------------------------------

def check_manual(options):
    sections, symbols = read_elf(options.elf)
    image = Path(options.com).read_bytes()
    manual = Path(options.manual).read_bytes().decode("ascii")
    faults = []

    # No text outside the read-only data, where tests/docs/check_messages.py
    # reads the program's texts: two words with a blank between them
    # anywhere else would be a message that it does not see. (Code has
    # printable runs of its own, such as "fWfVfSf" for a row of 32-bit
    # pushes, but no blank between words.)
    address, size = sections[".rodata"]
    if not any(image[address - ORIGIN:address - ORIGIN + size].split(b"\0")):
        faults.append("the read-only data of the .COM is empty")
    outside = image[:address - ORIGIN] + b"\0" + image[address - ORIGIN + size:]
    for run in re.findall(rb"[ -~]{6,}", outside):
        if re.search(rb"[A-Za-z]{2,} [A-Za-z]{2,}", run):
            faults.append(f"text outside the read-only data: {run!r}")

    # The memory the program keeps, as the manual states it.
    paragraphs = symbols.get("__paragraphs")
    stated = re.search(r"([0-9,]+) bytes \(([0-9,]+) paragraphs\)", manual)
    if paragraphs is None:
        faults.append("the link has no symbol __paragraphs")
    elif stated is None:
        faults.append("the manual states no memory figure as 'N bytes (P paragraphs)'")
    else:
        stated_bytes, stated_paragraphs = (int(g.replace(",", "")) for g in stated.groups())
        if (stated_bytes, stated_paragraphs) != (paragraphs * 16, paragraphs):
            faults.append(f"the manual states {stated.group(0)}; the program needs "
                          f"{paragraphs * 16} bytes ({paragraphs} paragraphs)")
    if not faults:
        print(f"manual: no text outside the read-only data ({size} bytes); "
              f"memory figure {paragraphs * 16} bytes ({paragraphs} paragraphs)")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=["startup", "manual"])
    parser.add_argument("--elf", required=True)
    parser.add_argument("--com", required=True)
    parser.add_argument("--manual")
    options = parser.parse_args()
    if options.what == "manual" and not options.manual:
        parser.error("manual needs --manual")
    faults = check_startup(options) if options.what == "startup" else check_manual(options)
    for fault in faults:
        print("FAIL", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
