#!/usr/bin/env python3
"""Times carvex.exe under wine against plain copies of the same bytes and
prints the figures (hyperfine, fresh pieces and a fresh copy for each run).

    python3 tests/windows/bench.py --program build/windows/carvex.exe \\
        [--size 100000000] [--runs 10] [--folder DIR]...

For each folder (by default one on a tmpfs, /dev/shm, and the current one):
carvex.exe on a `--size`-byte file at the default size (69 pieces for 100
MB), `cmd /c copy /b` of the same file under wine, `cp` on Linux, and
carvex.exe showing only its usage text (what starting a program under wine
costs). Start the wine session first (tests/windows/wine-session start).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WINE = os.path.join(HERE, "wine-run")


def measure(folder, program, size, runs):
    data = os.path.join(folder, "in.bin")
    with open(data, "wb") as f:
        remaining = size
        while remaining:
            chunk = os.urandom(min(remaining, 1 << 20))
            f.write(chunk)
            remaining -= len(chunk)
    commands = {
        "carvex.exe under wine": (f"{WINE} {program} in.bin", "rm -f in.??"),
        "cmd /c copy /b under wine": (f"{WINE} cmd /c copy /b in.bin out.bin >/dev/null",
                                      "rm -f out.bin"),
        "cp on Linux": ("cp in.bin out.bin", "rm -f out.bin"),
        "carvex.exe usage only (start cost)": (f"{WINE} {program} 2>/dev/null; true", "true"),
    }
    results = {}
    export = os.path.join(folder, "hyperfine.json")
    for label, (command, prepare) in commands.items():
        subprocess.run(["hyperfine", "--style", "none", "--warmup", "2", "--runs", str(runs),
                        "--prepare", prepare, "--export-json", export, command],
                       cwd=folder, check=True, stdout=subprocess.DEVNULL)
        with open(export) as f:
            result = json.load(f)["results"][0]
        results[label] = (result["mean"] * 1000, result["stddev"] * 1000)
    os.unlink(export)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--size", type=int, default=100_000_000)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--folder", action="append")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    folders = args.folder or ["/dev/shm", os.getcwd()]
    print(f"{args.size} bytes, {args.runs} runs each, mean ± standard deviation")
    for where in folders:
        folder = tempfile.mkdtemp(prefix="carvex-bench-", dir=where)
        try:
            fs = subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True,
                                text=True).stdout.strip()
            print(f"\n{where} ({fs})")
            for label, (mean, stddev) in measure(folder, program, args.size, args.runs).items():
                print(f"  {label:38} {mean:8.1f} ms ± {stddev:5.1f}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
