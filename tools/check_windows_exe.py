#!/usr/bin/env python3
"""Checks what carvex.exe says about itself.

    check_windows_exe.py --exe carvex.exe --version 1.0.0 --epoch SECONDS \\
                         --license LICENSE

From `objdump -p`: a PE32+ console program for x86-64 whose link time is
--epoch and that imports no DLL beyond Windows' own. From its resources, read
with pefile: one version resource whose numbers and strings carry --version,
whose copyright is the line of --license, and whose original file name is
carvex.exe; and one application manifest, resource 1 of type 24 (the one the
loader reads for a program), that runs it asInvoker, names Windows 7, 8, 8.1
and 10/11 as supported and makes it longPathAware.
Prints what it found; every fault is a line FAIL and status 1.
"""

import argparse
import calendar
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

try:
    import pefile
except ImportError:
    # python3-pefile is Debian's, for Debian's python3: a python3 found
    # earlier on PATH (a pyenv, a virtual environment) hands over to it.
    if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

OBJDUMP = "x86_64-w64-mingw32-objdump"
# The DLLs that every 64-bit Windows brings; api-ms-win-* are its API sets.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll"}
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
RT_VERSION, RT_MANIFEST = 16, 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"


def header_faults(exe, epoch):
    """The format, link time, subsystem and imports, as objdump -p tells them."""
    # ctime's format, in UTC and the C locale, for the link time.
    env = dict(os.environ, TZ="UTC0", LC_ALL="C")
    dump = subprocess.run([OBJDUMP, "-p", exe], env=env, capture_output=True, text=True)
    if dump.returncode != 0:
        return [f"objdump cannot read {exe}: {dump.stderr.strip()}"]
    out = dump.stdout

    def field(pattern):
        match = re.search(pattern, out, re.MULTILINE)
        return match.group(1).strip() if match else None

    file_format = field(r"file format (\S+)")
    magic = field(r"^Magic\s+(\S+)")
    subsystem = field(r"^Subsystem\s+(\S+)")
    stamp = field(r"^Time/Date\s+(.+)$")
    imports = re.findall(r"^\s*DLL Name: (\S+)", out, re.MULTILINE)
    print(f"{exe}: {file_format}, magic {magic}, subsystem {subsystem}, link time {stamp}, "
          f"imports {', '.join(imports)}")
    faults = []
    if file_format != "pei-x86-64":
        faults.append(f"the file format is {file_format}, not pei-x86-64 (x86-64)")
    if magic != "020b":
        faults.append(f"the optional header's magic is {magic}, not PE32+ (020b)")
    if subsystem is None or int(subsystem, 16) != 3:
        faults.append(f"subsystem {subsystem}, not the console (3)")
    try:
        linked = calendar.timegm(time.strptime(" ".join(stamp.split()), "%a %b %d %H:%M:%S %Y"))
    except (AttributeError, ValueError):
        faults.append(f"objdump shows no link time that can be read: {stamp!r}")
    else:
        if linked != epoch:
            faults.append(f"the link time is {linked} ({stamp}), not {epoch}")
    if not imports:
        faults.append("objdump shows no imported DLL")
    for name in imports:
        if name.lower() not in SYSTEM_DLLS and not name.lower().startswith("api-ms-win-"):
            faults.append(f"it imports {name}, which Windows does not bring")
    return faults


def resources(image):
    """Every resource as {(type, name, language): bytes}; names that are
    strings rather than numbers are given as such."""
    found = {}
    directory = getattr(image, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                key = (kind.id if kind.name is None else str(kind.name),
                       name.id if name.name is None else str(name.name), language.id)
                found[key] = image.get_data(data.OffsetToData, data.Size)
    return found


def version_faults(image, version, copyright_line):
    faults = []
    infos = getattr(image, "VS_VERSIONINFO", [])
    if len(infos) != 1 or infos[0].Key != b"VS_VERSION_INFO":
        return [f"pefile reads no single VS_VERSION_INFO: {[i.Key for i in infos]}"]
    fixed = image.VS_FIXEDFILEINFO[0]
    if fixed.Signature != 0xFEEF04BD:
        faults.append("the version resource has no VS_FIXEDFILEINFO")
    parts = [int(p) for p in version.split(".")] + [0] * (4 - len(version.split(".")))
    wanted = (parts[0] << 16 | parts[1], parts[2] << 16 | parts[3])
    for what, numbers in (("file", (fixed.FileVersionMS, fixed.FileVersionLS)),
                          ("product", (fixed.ProductVersionMS, fixed.ProductVersionLS))):
        shown = f"{numbers[0] >> 16}.{numbers[0] & 0xFFFF}.{numbers[1] >> 16}.{numbers[1] & 0xFFFF}"
        print(f"  {what} version (numbers): {shown}")
        if numbers != wanted:
            faults.append(f"the {what} version is {shown}, not {version}")

    strings, translations = {}, []
    for info in image.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings[table.LangID.decode().lower()] = {
                    name.decode(): value.decode() for name, value in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                words = var.entry.get(b"Translation", "").split()
                translations += [f"{int(words[i], 16):04x}{int(words[i + 1], 16):04x}"
                                 for i in range(0, len(words) - 1, 2)]
    if not translations:
        faults.append("the version resource has no Translation")
    table = strings.get(translations[0] if translations else "", {})
    if not table:
        faults.append(f"no string table for the translation {translations[:1]}")
    for name, value in table.items():
        print(f"  {name}: {value}")
    wanted_strings = {"FileVersion": version, "ProductVersion": version,
                      "OriginalFilename": "carvex.exe", "ProductName": "carvex",
                      "LegalCopyright": copyright_line}
    for name, value in wanted_strings.items():
        if table.get(name) != value:
            faults.append(f"{name} is {table.get(name)!r}, not {value!r}")
    for name in ("FileDescription", "CompanyName", "InternalName"):
        if not table.get(name):
            faults.append(f"the version resource has no {name}")
    return faults


def manifest_faults(data, version):
    faults = []
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as error:
        return [f"the manifest is not XML: {error}"]
    if root.tag != ASM_V1 + "assembly":
        faults.append(f"the manifest's root is {root.tag}, not an assembly")
    identity = root.find(ASM_V1 + "assemblyIdentity")
    parts = version.split(".") + ["0"] * (4 - len(version.split(".")))
    if identity is None or identity.get("version") != ".".join(parts):
        faults.append(f"the manifest's assemblyIdentity does not carry version {'.'.join(parts)}")
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    print(f"  requestedExecutionLevel: {levels}")
    if levels != ["asInvoker"]:
        faults.append(f"the requested execution level is {levels}, not asInvoker")
    systems = [e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS")]
    print(f"  supportedOS: {', '.join(SUPPORTED_OS.get(s, s) for s in systems)}")
    if sorted(systems) != sorted(SUPPORTED_OS):
        faults.append(f"supportedOS names {systems}, not Windows 7 to 11")
    long_paths = [(e.text or "").strip() for e in root.iter(SETTINGS_2016 + "longPathAware")]
    print(f"  longPathAware: {long_paths}")
    if long_paths != ["true"]:
        faults.append(f"longPathAware is {long_paths}, not true")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--epoch", required=True, type=int)
    parser.add_argument("--license", required=True)
    options = parser.parse_args()

    copyright_line = next((line for line in Path(options.license).read_text().splitlines()
                           if re.match(r"Copyright \(c\) ", line)), None)
    faults = header_faults(options.exe, options.epoch)
    try:
        image = pefile.PE(options.exe)
        found = resources(image)
    except (pefile.PEFormatError, AttributeError, ValueError) as error:
        faults.append(f"pefile cannot read the resources of {options.exe}: {error}")
        found = {}
    print("  resources: " + ", ".join(f"type {t} name {n} language {lang:#x}"
                                      for t, n, lang in sorted(found, key=str)))
    versions = [key for key in found if key[0] == RT_VERSION]
    if len(versions) != 1:
        faults.append(f"{len(versions)} version resources, not one")
    else:
        faults += version_faults(image, options.version, copyright_line)
    manifests = {(name, lang): data for (kind, name, lang), data in found.items()
                 if kind == RT_MANIFEST}
    if [name for name, _ in manifests] != [1]:
        faults.append(f"the manifests are {sorted(manifests)}, not the one resource 1 "
                      f"that the loader reads for a program")
    else:
        faults += manifest_faults(next(iter(manifests.values())), options.version)

    for fault in faults:
        print("FAIL", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
