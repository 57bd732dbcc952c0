#!/usr/bin/env python3
"""Times CARVEX.COM under DOSBox against a plain DOS COPY of the same file.

    python3 tests/dos/bench.py --program build/dos/CARVEX.COM [--size 1048576] [--runs 5]

One DOSBox session runs, `--runs` times each and in turn: a run of the program
that only shows its usage text (the cost of starting it), a split of a
`--size`-byte file into one piece (the default maxlen), a split into pieces
of 100000 bytes, and COPY /B of the same file, each straight from the batch.
The clock inside DOSBox cannot time them (its own file services, COPY
included, run while the emulated clock stands still), so the batch writes a
marker file before and after each run and the host notes, to a few
milliseconds, when each marker appears. The figures are host wall-clock
times: the run itself plus the same small cost of one marker for each.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_dos_cases import run_session  # noqa: E402


def watch(drive, count, seen, stop):
    """Notes when each of the markers T0000.TXT, T0001.TXT, ... appears."""
    next_marker = 0
    while next_marker < count and not stop.is_set():
        if (drive / f"T{next_marker:04}.TXT").exists():
            seen.append(time.perf_counter())
            next_marker += 1
        else:
            time.sleep(0.001)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dosbox", default="dosbox")
    parser.add_argument("--program", required=True)
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()

    session = Path(tempfile.mkdtemp(prefix="carvex-dos-bench-"))
    drive = session / "c"
    drive.mkdir()
    shutil.copy(options.program, drive / "CARVEX.COM")
    data = os.urandom(options.size)
    (drive / "BIG.DAT").write_bytes(data)

    kinds = {
        # The cost of starting a program at all, for comparison.
        "CARVEX (usage text only)": ("CARVEX.COM > NUL", "REM"),
        "CARVEX BIG.DAT (one piece)": ("CARVEX.COM BIG.DAT", "DEL BIG.AA"),
        "CARVEX BIG.DAT 100000 (11 pieces)": ("CARVEX.COM BIG.DAT 100000", "DEL BIG.A?"),
        "COPY /B BIG.DAT OUT.DAT": ("COPY /B BIG.DAT OUT.DAT > NUL", "DEL OUT.DAT"),
    }
    batch = []
    marker = 0
    for command, cleanup in kinds.values():
        for run in range(options.runs):
            batch += [f"ECHO x> \\T{marker:04}.TXT", command,
                      f"ECHO x> \\T{marker + 1:04}.TXT"]
            marker += 2
            if run + 1 < options.runs:
                batch.append(cleanup)

    seen, stop = [], threading.Event()
    watcher = threading.Thread(target=watch, args=(drive, marker, seen, stop))
    watcher.start()
    try:
        run_session(options.dosbox, session, batch)
    finally:
        stop.set()
        watcher.join()

    if len(seen) != marker:
        sys.exit(f"only {len(seen)} of {marker} markers were seen")
    if (drive / "OUT.DAT").read_bytes() != data:
        sys.exit("COPY did not copy the file")
    if (drive / "BIG.AA").read_bytes() != data[:100000]:
        sys.exit("the split did not give the expected first piece")
    print(f"{options.size} bytes under DOSBox (cycles=max), median of {options.runs} runs:")
    for k, label in enumerate(kinds):
        times = [(seen[2 * (k * options.runs + r) + 1] - seen[2 * (k * options.runs + r)]) * 1000
                 for r in range(options.runs)]
        print(f"  {label:34} {statistics.median(times):6.0f} ms   "
              f"(runs: {', '.join(f'{t:.0f}' for t in times)})")
    shutil.rmtree(session)


if __name__ == "__main__":
    main()
