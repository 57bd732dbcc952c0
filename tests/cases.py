"""The one table of runs of the real program that are arranged, run once and
checked by their status, standard error and folder afterwards, on every
system where they hold: Linux ("host"), carvex.exe under wine ("wine") and
CARVEX.COM under DOSBox ("dos").

Each row names its systems, what it needs of the machine, its layout (input
files, links, folders, FIFOs, modes), its arguments, and what it must leave:
the exit status, standard error ("\\n" line ends) and the files that are new
or rewritten. Names are written as Linux keeps them and paths with "/"; the
wine and DOS runners turn "/" into "\\" in the arguments, end lines with
CR LF, and on DOS show every name in upper case.

Runs that take choreography of their own (many signals at random moments, a
FIFO piece that holds the run, a call held up by strace, a FUSE file system,
a DOSBox session's memory and keyboard) live in their runners and use the
same harness.
"""

import functools
import os
import random
import signal
import sys
from dataclasses import dataclass, field, replace
from types import MappingProxyType

from harness import (EXAMPLE, FULL, PAGE, PIECES, SLOW, TOO_MANY_FILES, pages,
                     pattern, pieces_of, usage)

HOST, WINE, DOS = "host", "wine", "dos"
EVERYWHERE = frozenset((HOST, WINE, DOS))
UNIX = frozenset((HOST, WINE))       # Linux and wine: Linux's links, FIFOs and mounts


def frozen(value):
    """A value that a row holds and nobody changes: a mapping as a read-only
    view, a list or a set as a tuple or a frozen set."""
    if isinstance(value, dict):
        return MappingProxyType(dict(value))
    if isinstance(value, list):
        return tuple(value)
    if isinstance(value, set):
        return frozenset(value)
    return value


class Frozen:
    """A record whose fields cannot be changed once it is made, nor the
    mappings and lists they hold."""

    def __post_init__(self):
        for name in self.__dataclass_fields__:
            object.__setattr__(self, name, frozen(getattr(self, name)))


@dataclass(frozen=True)
class Host(Frozen):
    """What only the Linux runner arranges."""
    limits: dict = field(default_factory=dict)      # "fsize" | "nofile" -> limit
    stdin: bytes = None      # standard input is a pipe that holds these, left unread
    closed: tuple = ()       # standard streams closed before the program starts
    umask: int = 0o022
    modes_after: dict = field(default_factory=dict)  # name -> mode afterwards
    dead_stderr: bool = False  # standard error is a pipe whose reader is gone


@dataclass(frozen=True)
class Wine(Frozen):
    """What only the wine runner arranges."""
    full_disk: str = None    # this piece holds only what a full disk took
    break_on_disk: bool = False  # Ctrl-C during a long split of a disk file


@dataclass(frozen=True)
class Dos(Frozen):
    """What only the DOSBox runner arranges."""
    keys: str = "-"          # typed before the start
    keys_left: str = "-"     # still waiting at the end
    tail: str = None         # the command tail as typed, if not the args joined
    program: str = "CARVEX.COM"  # or a test variant of it
    memory: object = "-"     # paragraphs of the program block, or "-": all
    after: tuple = ()        # batch lines run afterwards
    made: tuple = ()         # [(name, bytes)] that they make


@dataclass(frozen=True)
class Case(Frozen):
    name: str
    args: tuple
    files: dict = field(default_factory=dict)   # files there before: name -> bytes
    status: int = 0          # exit status; a row with `brk` ends by that break instead
    stderr: str = ""         # None: not looked at (a stream that nobody reads)
    pieces: tuple = ()       # new or rewritten files: [(name, bytes)]
    systems: frozenset = EVERYWHERE
    # What the machine must offer: "root", "tmpfs", "fifo", "links",
    # "hard links", "nocase" (names that ignore case), "unprivileged" (a run
    # as an ordinary user), "/dev/full", "/proc", "/sys".
    needs: frozenset = frozenset()
    # The layout, beside `files`:
    links: dict = field(default_factory=dict)       # name -> target (symbolic)
    hard_links: dict = field(default_factory=dict)  # name -> an existing name
    dirs: tuple = ()
    fifos: tuple = ()        # FIFOs that nobody writes
    modes: dict = field(default_factory=dict)       # name -> mode, before the run
    feed: tuple = None       # (name, bytes): the input is a FIFO fed with these
    brk: int = None          # a break request once every fed byte is in the pieces
    tmpfs: tuple = None      # (bytes, inodes or None): the folder is a tmpfs that small
    unprivileged: bool = False
    host: Host = Host()
    wine: Wine = Wine()
    dos: Dos = Dos()
    # Bytes that are large or read from the machine are made when the row
    # runs: make() gives the fields that it fills in (made() applies them),
    # and `left` says in words what the row leaves, for the table of
    # doc/testing.md, where those bytes are the machine's own.
    make: object = None
    left: str = None

    def made(self):
        """The row with the bytes that it makes when it runs."""
        return replace(self, make=None, **self.make()) if self.make else self


def split_case(name, filename, data, maxlen_arg, maxlen, base=None, extra_args=(), files=None,
               **more):
    """`filename`, holding `data` (or what data() makes when the row runs),
    split into pieces of `maxlen`, beside `files`."""
    base = filename.split(".")[0] if base is None else base
    args = [filename, maxlen_arg, *extra_args]
    if callable(data):
        return Case(name, args, make=lambda: {"files": {**(files or {}), filename: data()},
                                              "pieces": pieces_of(base, data(), maxlen)}, **more)
    return Case(name, args, {**(files or {}), filename: data},
                pieces=pieces_of(base, data, maxlen), **more)


def example(name, status, stderr, pieces, **more):
    """DATA.ZIP (EXAMPLE) split at 20000: DATA.aa, DATA.ab and DATA.ac."""
    files = {"DATA.ZIP": EXAMPLE, **more.pop("files", {})}
    return Case(name, ["DATA.ZIP", "20000"], files, status, stderr, pieces, **more)


def rows_for(system, paragraphs=None):
    """The rows of `system`; DOS rows need the memory that CARVEX.COM keeps."""
    return [case for case in table(paragraphs) if system in case.systems]


@functools.cache
def big_pattern(size, seed=1):
    """pattern(), kept once made: a row makes it when it runs."""
    return pattern(size, seed)


def file_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def shared_rows():
        return [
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
        *[split_case(f"maxlen {n}", "B.DAT", big_pattern(3 * 16384 + 100, seed=7), str(n), n)
          for n in (16383, 16384, 16385)],
        split_case("maxlen 1", "ONE.DAT", pattern(40), "1", 1),
        split_case("64k reads 64", "K.DAT", pattern(200), "64k", 64),
        split_case("three arguments ignore the length", "T.DAT", pattern(3000), "1000",
                   1455360, extra_args=["third"]),
        split_case("name without a dot", "ARCHIVE", pattern(2500), "1000", 1000),
        split_case("default size", "BIG.DAT", lambda: big_pattern(1455360 + 10), "x", 1455360,
                   extra_args=["y"]),
        Case("too many pieces", ["MANY.DAT", "1"], {"MANY.DAT": pattern(677)}, status=1,
             stderr="Error: 'MANY.DAT' needs more than 676 pieces of 1 bytes"),
        split_case("676 pieces", "MANY.DAT", pattern(676), "1", 1),
        Case("input as its own first piece", ["X.aa", "10"], {"X.aa": pattern(30)}, status=1,
             stderr="Error: piece 'X.aa' is the input file"),
        # Linux and Windows take names of up to 4096 bytes; DOS names live in
        # fields of 40.
        Case("too long a name", ["N" * 4096], status=1,
             stderr="Error: name '" + "N" * 4096 + "' is too long", systems=UNIX),
        Case("too long a name", ["N" * 40 + ".DAT"], status=1,
             stderr="Error: name '" + "N" * 40 + ".DAT' is too long", systems={DOS}),
        Case("too long a base name", ["B" * 37 + ".X"], status=1,
             stderr="Error: name '" + "B" * 37 + ".X' is too long", systems={DOS}),
    ]

# The faults that more than one system arranges for real.
def fault_rows():
        return [
        # A link to /dev/full: Linux sees ENOSPC, DOS a short write. (wine does
        # not open a device file as a piece: "unable to open".)
        example("disk full at the first piece", 1, FULL, [], links={"DATA.aa": "/dev/full"},
                systems={HOST, DOS}, needs={"links", "/dev/full"}),
        example("disk full at a later piece", 1, FULL, PIECES[:1], links={"DATA.ab": "/dev/full"},
                systems={HOST, DOS}, needs={"links", "/dev/full"}),
        example("disk full at the small last piece", 1, FULL, PIECES[:2],
                links={"DATA.ac": "/dev/full"}, systems={HOST, DOS}, needs={"links", "/dev/full"}),
        example("a directory where a piece goes", 1, TOO_MANY_FILES.format("DATA.ab"), PIECES[:1],
                dirs=("DATA.ab",)),
        # An existing piece that may not be written keeps its bytes.
        example("a read-only piece", 1, TOO_MANY_FILES.format("DATA.ab"), PIECES[:1],
                files={"DATA.ab": b"keep"}, modes={"DATA.ab": 0o444}, unprivileged=True,
                systems={HOST, DOS}, needs={"unprivileged"}),  # wine lets root write it
        example("an existing writable piece is overwritten", 0, "", PIECES,
                files={"DATA.aa": b"old" * 10000}),
        # Whatever the names decide is refused before the first piece, when the
        # size of the input tells which names the run needs.
        example("the input under a piece name by hard link", 1,
                "Error: piece 'DATA.ab' is the input file", [], hard_links={"DATA.ab": "DATA.ZIP"},
                systems=UNIX, needs={"hard links"}),
        example("the input under a piece name by symbolic link", 1,
                "Error: piece 'DATA.aa' is the input file", [], links={"DATA.aa": "DATA.ZIP"},
                systems=UNIX, needs={"links"}),
        # A piece name that is a file made earlier in the run would overwrite it.
        example("two piece names hard-linked", 1, "Error: piece 'DATA.ab' is also piece 'DATA.aa'",
                [], files={"DATA.aa": b"old"}, hard_links={"DATA.ab": "DATA.aa"}, systems=UNIX,
                needs={"hard links"}),
        # (wine does not create a file through a link that leads nowhere yet.)
        example("a piece name linked to a later one", 1,
                "Error: piece 'DATA.ab' is also piece 'DATA.aa'", [("DATA.ab", PIECES[0][1])],
                links={"DATA.aa": "DATA.ab"}, systems={HOST}, needs={"links"}),
        # DATA.aa is made new by the run; the link that leads to it comes later.
        example("a piece name linked to an earlier one", 1,
                "Error: piece 'DATA.ab' is also piece 'DATA.aa'", PIECES[:1],
                links={"DATA.ab": "DATA.aa"}, systems=UNIX, needs={"links"}),
        # Names that ignore case: the input is its own first piece under another
        # spelling.
        Case("the input as its own piece under another case", ["X.AA", "10"],
             {"X.AA": pattern(30)}, 1, "Error: piece 'X.aa' is the input file",
             systems={WINE, DOS}, needs={"nocase"}),
        Case("the input named in another case as its own piece", ["x.Aa", "10"],
             {"X.AA": pattern(30)}, 1, "Error: piece 'x.aa' is the input file",
             systems={WINE, DOS}, needs={"nocase"}),
        example("an existing piece under another case is overwritten in place", 0, "",
                [("DATA.AA", PIECES[0][1])] + PIECES[1:], files={"DATA.AA": b"old" * 10000},
                systems={WINE, DOS}, needs={"nocase"}),
        # A file whose size says 0, reached through a link to the folder: split
        # whole, never taken for one cut short, no refusal made from that size.
        Case("a file of /proc, whose size is 0", ["k.d/version", "10"], {}, 0, "",
             make=lambda: {"pieces": pieces_of("k", file_bytes("/proc/version"), 10)},
             left="the pieces of what the file holds", systems=UNIX,
             links={"k.d": "/proc"}, needs={"links", "/proc"}),
        # A break request while a slow pipe waits: the pieces hold every byte
        # fed. Under wine a break is Ctrl-C, which SIGINT to its process makes.
        *[Case(f"{signal.Signals(s).name} while a slow pipe waits", ["SLOW.IN", "20000"],
               pieces=pieces_of("SLOW", SLOW, 20000), feed=("SLOW.IN", SLOW), brk=s,
               systems=UNIX if s == signal.SIGINT else {HOST}, needs={"fifo"})
          for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)],
    ]


SYS_ONLINE = "/sys/devices/system/cpu/online"
SLOW_100K = ["SLOW.IN", "100000"]
TOO_MANY_DATA_AB = TOO_MANY_FILES.format("DATA.ab")

# Linux: faults of the kernel's making.
def linux_rows():
        return [
        Case("file-size limit in the middle of a piece", ["DATA.ZIP", "40000"],
             {"DATA.ZIP": EXAMPLE}, 1, FULL, [("DATA.aa", EXAMPLE[:30000])],
             host=Host(limits={"fsize": 30000})),
        example("too few file descriptors for a piece", 1, TOO_MANY_FILES.format("DATA.aa"), [],
                host=Host(limits={"nofile": 4})),
        Case("a directory as input", ["FOLDER.D", "10"], {}, 1, "Error: unable to read 'FOLDER.D'",
             dirs=("FOLDER.D",)),
        example("a FIFO without a reader where a piece goes", 1, TOO_MANY_DATA_AB, PIECES[:1],
                fifos=("DATA.ab",), needs={"fifo"}),
        # An existing piece is written over from its start and cut at its close,
        # so that a run that fails or is stopped leaves none of the old bytes.
        Case("a file-size limit in an existing longer piece", ["DATA.ZIP", "40000"],
             {"DATA.ZIP": EXAMPLE, "DATA.aa": b"old" * 20000}, 1, FULL,
             [("DATA.aa", EXAMPLE[:30000])], host=Host(limits={"fsize": 30000})),
        Case("SIGTERM in an existing longer piece", SLOW_100K, {"SLOW.aa": b"old" * 30000},
             pieces=[("SLOW.aa", SLOW)], feed=("SLOW.IN", SLOW), brk=signal.SIGTERM,
             needs={"fifo"}),
        Case("a FIFO as input", ["PIPE.IN", "20000"], pieces=pieces_of("PIPE", EXAMPLE, 20000),
             feed=("PIPE.IN", EXAMPLE), needs={"fifo"}),
        Case("677 one-byte pieces from a FIFO", ["PIPE.IN", "1"], {}, 1,
             "Error: 'PIPE.IN' needs more than 676 pieces of 1 bytes",
             pieces_of("PIPE", EXAMPLE[:676], 1), feed=("PIPE.IN", EXAMPLE[:677]), needs={"fifo"}),
        example("standard input is left alone", 0, "", PIECES,
                host=Host(stdin=b"the caller's input")),
        Case("the input under a later piece's name", ["X.ab", "10"], {"X.ab": pattern(30)}, 1,
             "Error: piece 'X.ab' is the input file"),
        Case("the input under a name the run never reaches", ["X.ad", "10"], {"X.ad": pattern(30)},
             0, "", pieces_of("X", pattern(30), 10)),
        # 300000 bytes at 1000 need 300 names, big.gz (piece 181) among them.
        Case("the input among the names of a long run", ["big.gz", "1000"], status=1,
             stderr="Error: piece 'big.gz' is the input file",
             make=lambda: {"files": {"big.gz": big_pattern(300000)}}),
        split_case("the input beyond the names of a short run", "big.gz",
                   lambda: big_pattern(300000), "100000", 100000),
        Case("two piece names hard-linked, from a FIFO", ["PIPE.IN", "20000"],
             {"PIPE.aa": b"old"}, 1, "Error: piece 'PIPE.ab' is also piece 'PIPE.aa'",
             [("PIPE.aa", EXAMPLE[:20000]), ("PIPE.ab", EXAMPLE[:20000])],  # one file, two names
             hard_links={"PIPE.ab": "PIPE.aa"}, feed=("PIPE.IN", EXAMPLE),
             needs={"fifo", "hard links"}),
        # A tmpfs just large enough for the input and a number of pages more:
        # it counts whole pages, so a piece gets exactly the pages left.
        # A piece that this run made and that took no byte is removed.
        example("tmpfs full at the first write", 1, FULL, [],
                tmpfs=(pages(50000) * PAGE, 16), needs={"tmpfs"}),
        example("tmpfs full in the middle of a piece", 1, FULL,
                [PIECES[0], ("DATA.ab", EXAMPLE[20000:20000 + 2 * PAGE])],
                tmpfs=((pages(50000) + pages(20000) + 2) * PAGE, 16), needs={"tmpfs"}),
        # A piece is moved by the kernel where it can (a transfer): the disk runs
        # out there.
        Case("tmpfs full in the middle of a piece, in a transfer", ["DATA.ZIP", "40000"],
             {"DATA.ZIP": EXAMPLE}, 1, FULL, [("DATA.aa", EXAMPLE[:6 * PAGE])],
             tmpfs=((pages(50000) + 6) * PAGE, 16), needs={"tmpfs"}),
        example("tmpfs full in the small last piece", 1, FULL,
                PIECES[:2] + [("DATA.ac", EXAMPLE[40000:40000 + 2 * PAGE])],
                tmpfs=((pages(50000) + 2 * pages(20000) + 2) * PAGE, 16), needs={"tmpfs"}),
        example("tmpfs with not a page to spare", 0, "", PIECES,
                tmpfs=((pages(50000) + 2 * pages(20000) + pages(10000)) * PAGE, 16),
                needs={"tmpfs"}),
        # Inodes for the root, the input and one piece: the directory is full.
        example("tmpfs without an inode for the next piece", 1, TOO_MANY_FILES.format("DATA.ab"),
                PIECES[:1], tmpfs=(1 << 20, 3), needs={"tmpfs"}),
        # A link to nothing makes its target, which is then the run's own: one
        # that took no byte is removed, and the link stays.
        example("a link to nothing where a piece goes, on a full disk", 1, FULL, PIECES[:1],
                dirs=("full",), links={"DATA.ab": "full/target"},
                tmpfs=((pages(50000) + pages(20000)) * PAGE, 16), needs={"tmpfs", "links"}),
        # A piece that this run made and that took no byte is removed.
        example("a file-size limit of no byte", 1, FULL, [], host=Host(limits={"fsize": 0})),
        # A name that leads to a standard stream the caller closed names nothing.
        Case("/dev/stdin with standard input closed", ["/dev/stdin", "10"], {}, 1,
             "Error: unable to open '/dev/stdin'", host=Host(closed=(0,))),
        Case("/dev/stdout with standard output closed", ["/dev/stdout", "10"], {}, 1,
             "Error: unable to open '/dev/stdout'", host=Host(closed=(1,))),
        example("a piece name that leads to standard output, closed", 1, TOO_MANY_DATA_AB,
                PIECES[:1], links={"DATA.ab": "/dev/stdout"}, host=Host(closed=(1,)),
                needs={"links"}),
        # The pieces' folder is held from the first piece name on; when it
        # cannot be, or a piece cannot be opened beside it, no piece is made by
        # its path instead.
        *[Case(f"{limit} file descriptors, the pieces in a folder", ["sub/DATA.ZIP", "20000"],
               {"sub/DATA.ZIP": EXAMPLE}, 1, TOO_MANY_FILES.format("sub/DATA.aa"),
               host=Host(limits={"nofile": limit}))
          for limit in (4, 5)],
        # With a standard stream closed, a file that the program opens would take
        # its number, and a message for the error stream would land in a piece.
        *[Case(f"standard streams {closed} closed", SLOW_100K, pieces=[("SLOW.aa", SLOW)],
               feed=("SLOW.IN", SLOW), brk=signal.SIGTERM, host=Host(closed=closed),
               needs={"fifo"})
          for closed in ((0, 2), (1, 2), (0, 1, 2))],
        # A file of /sys gives the size of a page whatever it holds.
        Case("a file of /sys, whose size is a page", ["s.d/online", "2"], {}, 0, "",
             make=lambda: {"pieces": pieces_of("s", file_bytes(SYS_ONLINE), 2)},
             left="the pieces of what the file holds",
             links={"s.d": os.path.dirname(SYS_ONLINE)}, needs={"links", "/sys"}),
    ]


def mode_row(input_mode, umask, piece_mode):
    """A new piece is the owner's to read and write, and the group's and
    others' only as far as the input is theirs; the umask takes its share."""
    return example(f"input {input_mode:04o} under umask {umask:03o}: new pieces {piece_mode:04o}",
                   0, "", PIECES, modes={"DATA.ZIP": input_mode},
                   host=Host(umask=umask, modes_after={"DATA.ZIP": input_mode,
                                                       **{n: piece_mode for n, _ in PIECES}}),
                   systems={HOST})


# Linux: the modes of pieces, and an error stream that nobody reads.
def mode_rows():
        return [
        mode_row(0o600, 0o022, 0o600),
        mode_row(0o640, 0o022, 0o640),
        mode_row(0o644, 0o022, 0o644),
        mode_row(0o755, 0o022, 0o644),     # no execute bit for a slice of bytes
        mode_row(0o400, 0o022, 0o600),     # the owner can still remove or rewrite it
        mode_row(0o644, 0o077, 0o600),
        mode_row(0o777, 0o000, 0o666),
        mode_row(0o6755, 0o022, 0o644),    # set-user-ID and set-group-ID never carried
        example("an overwritten piece keeps its own mode", 0, "", PIECES,
                files={"DATA.aa": b"old" * 9000}, modes={"DATA.aa": 0o666, "DATA.ZIP": 0o600},
                host=Host(modes_after={"DATA.aa": 0o666, "DATA.ab": 0o600, "DATA.ac": 0o600}),
                systems={HOST}),
    ] + [
        # A message for an error stream that nobody reads is lost, and the
        # status still tells what happened (not death by SIGPIPE).
        Case(f"error stream without a reader: {what}", args, files, status, None, pieces,
             dirs=dirs, host=Host(dead_stderr=True), systems={HOST})
        for what, args, files, status, pieces, dirs in [
            ("usage without arguments", [], {}, 0, [], ()),
            ("missing input", ["MISSING.TXT"], {}, 1, [], ()),
            ("negative length", ["DATA.ZIP", "-5"], {"DATA.ZIP": EXAMPLE}, 1, [], ()),
            ("a directory where a piece goes", ["DATA.ZIP", "20000"], {"DATA.ZIP": EXAMPLE}, 1,
             PIECES[:1], ("DATA.ab",)),
            ("a split that succeeds", ["DATA.ZIP", "20000"], {"DATA.ZIP": EXAMPLE}, 0, PIECES, ()),
        ]
    ]


def device_case(device):
    # The first "." is that of the folder, so the pieces are named after the
    # device; the input itself is an ordinary file.
    return Case(f"device name {device}.aa", [f"{device}.d/x.bin", "200"],
                {f"{device}.d/x.bin": pattern(500, seed=4)}, 1,
                TOO_MANY_FILES.format(f"{device}.aa"), systems={WINE})


@functools.cache
def long_input():
    return random.Random(9).randbytes(600 * 100000)  # 600 pieces: about half a second under wine


# Names in other scripts and with blanks, and what is Windows' own.
def windows_rows():
        return [
        *[split_case(f"name {n}", n, pattern(2500, seed=i + 2), "1000", 1000, systems=UNIX)
          for i, n in enumerate(["données.bin", "日本.bin", "a b.bin"])],
        # Omega.bin is what a best-fit mapping of the name would open.
        split_case("name Ωmega.bin", "Ωmega.bin", pattern(2500, seed=5), "1000", 1000,
                   files={"Omega.bin": b"the wrong file"}, systems=UNIX),
        Case("message with a name in another script", ["données.txt"], status=1,
             stderr="Error: unable to open 'données.txt'", systems=UNIX),
        *[device_case(d) for d in ["nul", "con", "aux", "com1", "NUL", "Lpt1"]],
        # 40 pages: the input takes 25, DATA.aa 10, and DATA.ab what is left.
        Case("full disk in the middle of a piece", ["DATA.ZIP", "40000"],
             {"DATA.ZIP": pattern(100000, seed=6)}, 1, FULL,
             pieces_of("DATA", pattern(100000, seed=6), 40000)[:2], tmpfs=(40 * PAGE, None),
             wine=Wine(full_disk="DATA.ab"), systems={WINE}, needs={"tmpfs"}),
        split_case("Ctrl-C while a disk file is split", "LONG.BIN", long_input, "100000", 100000,
                   brk=signal.SIGINT, wine=Wine(break_on_disk=True), systems={WINE}),
    ]

BLOCK = 16384
DEEP = "DIR1234/DIR1234/DIR1234/DIR1234/"   # 32 characters
JOIN_STEPS = [   # as CARVEX.TXT shows them
    "COPY /B BIG.AA+BIG.AB+BIG.AC+BIG.AD+BIG.AE+BIG.AF+BIG.AG+BIG.AH BIG.ZIP > NUL",
    "COPY /B BIG.ZIP+BIG.AI+BIG.AJ+BIG.AK+BIG.AL+BIG.AM+BIG.AN+BIG.AO > NUL",
    "COPY /B BIG.ZIP+BIG.AP+BIG.AQ+BIG.AR+BIG.AS+BIG.AT+BIG.AU > NUL",
]
REFUSED_CPU = "Error: carvex needs a 386 or later"


def dos_rows(paragraphs):
    """What is DOS's own; `paragraphs` is the memory that CARVEX.COM keeps."""
    three_blocks = pattern(3 * BLOCK, seed=3)
    deep_data = pattern(50, seed=5)
    many = pattern(20 * 1000 + 123, seed=7)
    return [replace(row, systems={DOS}) for row in [
        # The same program with a start-up that reads the flags as an 8086 or a
        # 286 would: it must stop before anything else, with nothing touched.
        example("an 8086 is refused", 1, REFUSED_CPU, [], dos=Dos(program="CARV86.COM",
                                                                     keys="AB", keys_left="AB")),
        example("a 286 is refused", 1, REFUSED_CPU, [], dos=Dos(program="CARV286.COM")),
        # The launcher leaves a program block of exactly so many paragraphs.
        example("memory one paragraph short", 1, "Not enough memory", [],
                dos=Dos(memory=paragraphs - 1)),
        example("exactly the memory it keeps", 0, "", PIECES, dos=Dos(memory=paragraphs)),
        # More pieces than one COPY line can name, joined in steps onto the
        # growing file.
        Case("joining 21 pieces in steps", ["BIG.DAT", "1000"], {"BIG.DAT": many},
             pieces=pieces_of("BIG", many, 1000), dos=Dos(after=JOIN_STEPS, made=[("BIG.ZIP", many)])),
        # Four polls for three blocks (three reads and the one that finds the
        # end), one key taken by each: of five keys one is left. An empty input
        # is read once, so one key is taken.
        Case("keys waiting are taken one per poll", ["KEYS.DAT", "20000"],
             {"KEYS.DAT": three_blocks}, pieces=pieces_of("KEYS", three_blocks, 20000),
             dos=Dos(keys="ABCDE", keys_left="E")),
        Case("one poll for an empty input", ["EMPTY.DAT", "10"], {"EMPTY.DAT": b""},
             dos=Dos(keys="ABCDE", keys_left="BCDE")),
        # The longest names the 40-byte fields hold: a 39-character filename
        # whose base name has 36 characters.
        Case("longest names that fit", [DEEP + "ABCD.TX", "20"], {DEEP + "ABCD.TX": deep_data},
             pieces=pieces_of(DEEP + "ABCD", deep_data, 20)),
        # DOS hands over one line; the start-up cuts it at blanks and tabs.
        example("blanks and tabs between arguments", 0, "", PIECES,
                dos=Dos(tail="  DATA.ZIP \t  20000\t ")),
        Case("base name one too long", ["B" * 37, "10"], status=1,
             stderr="Error: name '" + "B" * 37 + "' is too long"),
        # The first "." anywhere in the name cuts the base name, a directory's
        # included: the pieces land beside the directory.
        Case("first dot in a directory name", ["MY.DIR/DATA.ZIP", "20000"],
             {"MY.DIR/DATA.ZIP": EXAMPLE}, pieces=pieces_of("MY", EXAMPLE, 20000)),
    ]]


@functools.cache
def table(paragraphs=None):
    """Every row, made on first use; DOS's own only with `paragraphs`."""
    dos = dos_rows(paragraphs) if paragraphs is not None else []
    return (shared_rows() + fault_rows() + [replace(row, systems={HOST}) for row in linux_rows()]
            + mode_rows() + windows_rows() + dos)



# --- the table of doc/testing.md, made from the rows ---------------------------

SYSTEM_NAMES = {HOST: "Linux", WINE: "wine", DOS: "DOS"}
TABLE_BEGIN = "<!-- the rows of tests/cases.py: made by `python3 tests/cases.py --table` -->"
TABLE_END = "<!-- end of the rows -->"


def shown(text):
    """Text for a cell of a Markdown table: a long run of one character
    counted, and no bar that would end the cell."""
    out, i = "", 0
    while i < len(text):
        j = i
        while j < len(text) and text[j] == text[i]:
            j += 1
        out += f"{text[i]} ({j - i} times)" if j - i > 8 else text[i:j]
        i = j
    return out.replace("|", "\\|")


def outcome(case):
    if case.brk is not None:
        return f"ends by {signal.Signals(case.brk).name}" + (
            " (by Ctrl-C under wine)" if WINE in case.systems else "")
    if case.stderr is None:
        return f"status {case.status}; standard error not read"
    if case.stderr.startswith("Usage: "):
        return f"status {case.status}, the usage text (`{case.stderr.split(chr(10))[0]}`)"
    return f"status {case.status}" + (f", `{shown(case.stderr)}`" if case.stderr else "")


def left_by(case):
    if case.left:
        return case.left
    names = [name for name, _ in (*case.pieces, *case.dos.made)]
    if not names:
        return "nothing new"
    if len(names) > 3:
        return f"`{names[0]}` to `{names[-1]}` ({len(names)} files)"
    return ", ".join(f"`{name}`" for name in names)


def markdown_table(paragraphs=1440):
    """Each row's words, its systems and its expected outcome; DOS rows with
    the memory of `paragraphs` (only one row's name holds the number)."""
    lines = [TABLE_BEGIN, "", "| row | systems | outcome | new or rewritten files |",
             "|---|---|---|---|"]
    for case in table(paragraphs):
        made = case if case.left else case.made()
        systems = ", ".join(SYSTEM_NAMES[s] for s in (HOST, WINE, DOS) if s in case.systems)
        lines.append(f"| {shown(case.name)} | {systems} | {outcome(made)} | {left_by(made)} |")
    return "\n".join(lines + ["", TABLE_END]) + "\n"


if __name__ == "__main__":
    if sys.argv[1:] != ["--table"]:
        sys.exit("usage: cases.py --table   (prints the rows as doc/testing.md shows them)")
    sys.stdout.write(markdown_table())
