"""The cases that the real program is run on, as a user runs it.

One table serves the host and the DOS suites: each case names its input files,
its arguments, and what it must leave behind. Names are as the host keeps
them; the DOS runner shows them in upper case and ends lines with CR LF.
"""

from dataclasses import dataclass, field

USAGE_TAIL = ("filename -- the file to be split apart\n"
              "maxlen   -- maximum length of output file(s).\n")


def usage(maxlen):
    return f"Usage: carvex filename [maxlen={maxlen}]\n" + USAGE_TAIL


def pattern(size, seed=1):
    """Bytes that differ from block to block, so that a lost, doubled or
    shifted byte shows."""
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


def suffix(n):
    return chr(ord("a") + n // 26) + chr(ord("a") + n % 26)


def pieces_of(base, data, maxlen):
    """The pieces that a split of `data` must give: [(name, bytes), ...]."""
    return [(f"{base}.{suffix(i // maxlen)}", data[i:i + maxlen])
            for i in range(0, len(data), maxlen)]


@dataclass
class Case:
    name: str
    args: list
    files: dict = field(default_factory=dict)   # input files: name -> bytes
    status: int = 0
    stderr: str = ""
    pieces: list = field(default_factory=list)  # new files: [(name, bytes)]
    where: str = "both"                          # "both", "host" or "dos"


def split_case(name, filename, data, maxlen_arg, maxlen, base=None, extra_args=()):
    base = filename.split(".")[0] if base is None else base
    return Case(name, [filename, maxlen_arg, *extra_args], {filename: data},
                pieces=pieces_of(base, data, maxlen))


EXAMPLE = pattern(50000)
BLOCKS = pattern(3 * 16384 + 100, seed=7)

CASES = [
    split_case("the DATA.ZIP example", "DATA.ZIP", EXAMPLE, "20000", 20000),
    Case("usage without arguments", [], status=0, stderr=usage(1455360)),
    Case("usage for 0", ["DATA.BIN", "0"], {"DATA.BIN": b"x"}, stderr=usage(0)),
    Case("usage for abc", ["DATA.BIN", "abc"], {"DATA.BIN": b"x"}, stderr=usage(0)),
    Case("2^32 wraps to 0", ["DATA.BIN", "4294967296"], {"DATA.BIN": b"x"}, stderr=usage(0)),
    Case("negative length", ["DATA.BIN", "-5"], {"DATA.BIN": b"x"}, status=1,
         stderr=usage(-5)),
    Case("length that wraps negative", ["DATA.BIN", "2147483648"], {"DATA.BIN": b"x"},
         status=1, stderr=usage(-2147483648)),
    Case("missing input", ["MISSING.TXT"], status=1,
         stderr="Error: unable to open 'MISSING.TXT'"),
    Case("missing input with 0", ["MISSING.TXT", "0"], stderr=usage(0)),
    Case("empty input", ["EMPTY.DAT", "100"], {"EMPTY.DAT": b""}),
    split_case("exact multiple", "EXACT.DAT", pattern(3000), "1000", 1000),
    split_case("maxlen 16383", "B.DAT", BLOCKS, "16383", 16383),
    split_case("maxlen 16384", "B.DAT", BLOCKS, "16384", 16384),
    split_case("maxlen 16385", "B.DAT", BLOCKS, "16385", 16385),
    split_case("maxlen 1", "ONE.DAT", pattern(40), "1", 1),
    split_case("64k reads 64", "K.DAT", pattern(200), "64k", 64),
    split_case("three arguments ignore the length", "T.DAT", pattern(3000), "1000",
               1455360, extra_args=["third"]),
    split_case("name without a dot", "ARCHIVE", pattern(2500), "1000", 1000),
    split_case("default size", "BIG.DAT", pattern(1455360 + 10), "x", 1455360,
               extra_args=["y"]),
    Case("too many pieces", ["MANY.DAT", "1"], {"MANY.DAT": pattern(677)}, status=1,
         stderr="Error: 'MANY.DAT' needs more than 676 pieces of 1 bytes"),
    split_case("676 pieces", "MANY.DAT", pattern(676), "1", 1),
    Case("input as its own first piece", ["X.aa", "10"], {"X.aa": pattern(30)}, status=1,
         stderr="Error: piece 'X.aa' is the input file"),
    Case("too long a name", ["N" * 4096], status=1,
         stderr="Error: name '" + "N" * 4096 + "' is too long", where="host"),
    Case("too long a name", ["N" * 40 + ".DAT"], status=1,
         stderr="Error: name '" + "N" * 40 + ".DAT' is too long", where="dos"),
    Case("too long a base name", ["B" * 37 + ".X"], status=1,
         stderr="Error: name '" + "B" * 37 + ".X' is too long", where="dos"),
]
