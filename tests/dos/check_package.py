#!/usr/bin/env python3
"""Checks CARVEX.ZIP, the FreeDOS package of the DOS build.

    check_package.py --zip CARVEX.ZIP --version 1.0.0 --program CARVEX.COM \\
                     --license LICENSE --sources OUT_FOLDER

The layout (exactly these five files, under 8.3 names in upper case, with no
other entry than their folders), the methods (stored or deflate only), the
LSM description and its fields, CR LF line ends on every text, the licence
being LICENSE, BIN/CARVEX.COM being `--program` byte for byte, and the
sources zip unpacked into `--sources` (for the caller to build).
"""

import argparse
import datetime
import io
import re
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from text_check import text_faults  # noqa: E402

FILES = ["APPINFO/CARVEX.LSM", "BIN/CARVEX.COM", "DOC/CARVEX/CARVEX.TXT",
         "DOC/CARVEX/LICENSE.TXT", "SOURCE/CARVEX/SOURCES.ZIP"]
TEXTS = ["APPINFO/CARVEX.LSM", "DOC/CARVEX/CARVEX.TXT", "DOC/CARVEX/LICENSE.TXT"]
LSM_FIELDS = ["Title", "Version", "Entered-date", "Description", "Keywords", "Author",
              "Maintained-by", "Platforms", "Copying-policy"]
EIGHT_THREE = re.compile(r"[A-Z0-9_~!#$%&'()@^`{}-]{1,8}(\.[A-Z0-9_~!#$%&'()@^`{}-]{1,3})?")


def lsm_faults(data, version):
    lines = data.decode("ascii", "replace").split("\r\n")
    while lines and lines[-1] == "":
        lines.pop()
    faults = []
    if not lines or lines[0] != "Begin3":
        faults.append("CARVEX.LSM does not begin with Begin3")
    if not lines or lines[-1] != "End":
        faults.append("CARVEX.LSM does not end with End")
    fields = {}
    for line in lines[1:-1]:
        match = re.fullmatch(r"([A-Za-z-]+):\s+(\S.*)", line)
        if match:
            if match.group(1) in fields:
                faults.append(f"CARVEX.LSM names {match.group(1)} twice")
            fields[match.group(1)] = match.group(2)
        elif not re.fullmatch(r"\s+\S.*", line):   # a continued value
            faults.append(f"CARVEX.LSM: {line!r} is neither a field nor a continued value")
    for name in LSM_FIELDS:
        if name not in fields:
            faults.append(f"CARVEX.LSM has no {name}")
    if fields.get("Version") != version:
        faults.append(f"CARVEX.LSM says version {fields.get('Version')!r}, not {version!r}")
    date = fields.get("Entered-date", "")
    try:
        if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", date):
            raise ValueError
        datetime.date.fromisoformat(date)
    except ValueError:
        faults.append(f"CARVEX.LSM: Entered-date {date!r} is not a date as YYYY-MM-DD")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zip", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--sources", required=True)
    options = parser.parse_args()

    faults = []
    package = zipfile.ZipFile(options.zip)
    entries = package.infolist()
    files = sorted(e.filename for e in entries if not e.is_dir())
    folders = sorted(e.filename for e in entries if e.is_dir())
    if files != sorted(FILES):
        faults.append(f"the zip holds {files}, not {sorted(FILES)}")
    wanted_folders = sorted({"/".join(f.split("/")[:i]) + "/" for f in FILES
                             for i in range(1, f.count("/") + 1)})
    if folders and folders != wanted_folders:
        faults.append(f"the zip's folders are {folders}, not {wanted_folders}")
    for entry in entries:
        for part in entry.filename.rstrip("/").split("/"):
            if not EIGHT_THREE.fullmatch(part):
                faults.append(f"{entry.filename}: {part!r} is not an 8.3 name in upper case")
        if entry.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            faults.append(f"{entry.filename}: method {entry.compress_type}, neither stored "
                          f"nor deflate")
        if entry.flag_bits & 0x1:
            faults.append(f"{entry.filename} is encrypted")
    if faults:
        return report(faults)

    for name in TEXTS:
        faults += text_faults(name, package.read(name),
                              widest=78 if name.endswith("CARVEX.TXT") else None)
    faults += lsm_faults(package.read("APPINFO/CARVEX.LSM"), options.version)
    license_text = Path(options.license).read_bytes().replace(b"\r\n", b"\n")
    if package.read("DOC/CARVEX/LICENSE.TXT") != license_text.replace(b"\n", b"\r\n"):
        faults.append("DOC/CARVEX/LICENSE.TXT is not the licence with CR LF line ends")
    if package.read("BIN/CARVEX.COM") != Path(options.program).read_bytes():
        faults.append(f"BIN/CARVEX.COM is not {options.program}")
    if f"CARVEX {options.version} for MS-DOS" not in package.read("DOC/CARVEX/CARVEX.TXT").decode():
        faults.append(f"CARVEX.TXT does not name version {options.version} in its title")

    # The sources zip: any names inside, under one folder carvex-VERSION.
    sources = zipfile.ZipFile(io.BytesIO(package.read("SOURCE/CARVEX/SOURCES.ZIP")))
    top = f"carvex-{options.version}/"
    names = sources.namelist()
    outside = [n for n in names if not n.startswith(top)]
    if outside:
        faults.append(f"SOURCES.ZIP holds names outside {top}: {outside[:5]}")
    for needed in ("CMakeLists.txt", "CMakePresets.json", "LICENSE", "src/dos/start.S",
                   "doc/carvex.mdoc"):
        if top + needed not in names:
            faults.append(f"SOURCES.ZIP lacks {needed}")
    if any(n.startswith(top + prefix) for n in names for prefix in (".git/", "build/")):
        faults.append("SOURCES.ZIP holds the repository or a build folder")
    sources.extractall(options.sources)
    if faults:
        return report(faults)
    print(f"package: {Path(options.zip).name} holds {', '.join(FILES)}; {len(names)} entries "
          f"in SOURCES.ZIP")
    return 0


def report(faults):
    for fault in faults:
        print("FAIL", fault)
    return 1


if __name__ == "__main__":
    sys.exit(main())
