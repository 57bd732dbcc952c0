#!/usr/bin/env python3
"""Checks what carvex.exe says about itself, read from its PE image.

    check_windows_exe.py --exe carvex.exe --version 1.0.0 --epoch SECONDS \\
                         --license LICENSE

A 64-bit console program for x86-64 whose link time is --epoch and that
imports no DLL beyond Windows' own; a version resource whose numbers and
strings carry --version, whose copyright is the line of --license, and whose
original file name is carvex.exe; and an application manifest, resource 1 of
type 24 (the one the loader reads for a program), that runs it asInvoker,
names Windows 7, 8, 8.1 and 10/11 as supported and makes it longPathAware.
Prints what it found; every fault is a line FAIL and status 1.
"""

import argparse
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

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


class Image:
    """The headers, sections and data directories of a PE32+ image."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.timestamp, _, _, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic != 0x20B:
            raise ValueError(f"optional header magic {self.magic:#x}, not PE32+ (0x20b)")
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i)
                            for i in range(count)]
        self.sections = []
        for i in range(sections):
            base = optional + optional_size + 40 * i
            size, address, raw_size, raw = struct.unpack_from("<IIII", data, base + 8)
            self.sections.append((address, max(size, raw_size), raw))

    def offset(self, rva):
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def text(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        rva, _ = self.directory(1)
        names = []
        if not rva:
            return names
        entry = self.offset(rva)
        while True:
            fields = struct.unpack_from("<IIIII", self.data, entry)
            if not any(fields):
                return names
            names.append(self.text(fields[3]))
            entry += 20

    def resources(self):
        """Every resource as {(type, name, language): bytes}; names that
        are strings rather than numbers are given as such."""
        rva, _ = self.directory(2)
        found = {}
        if not rva:
            return found
        root = self.offset(rva)

        def walk(directory, path):
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
                if name & 0x80000000:
                    at = root + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at)[0]
                    name = self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                if target & 0x80000000:
                    walk(root + (target & 0x7FFFFFFF), path + (name,))
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, root + target)
                    start = self.offset(data_rva)
                    found[path + (name,)] = self.data[start:start + size]

        walk(root, ())
        return found


def version_nodes(data, at=0):
    """One node of a version resource and its children:
    (key, value, [children]); a text value as str, any other as bytes."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    if kind == 1:
        value = data[cursor:cursor + 2 * value_length].decode("utf-16-le").rstrip("\0")
        cursor += 2 * value_length
    else:
        value = data[cursor:cursor + value_length]
        cursor += value_length
    children = []
    cursor = (cursor + 3) & ~3
    while cursor < end:
        child, cursor = version_nodes(data, cursor)
        children.append(child)
        cursor = (cursor + 3) & ~3
    return (key, value, children), end


def version_faults(data, version, copyright_line):
    faults = []
    (key, fixed, children), _ = version_nodes(data)
    if key != "VS_VERSION_INFO":
        return [f"the version resource's key is {key!r}, not VS_VERSION_INFO"]
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        faults.append("the version resource has no VS_FIXEDFILEINFO")
    parts = [int(p) for p in version.split(".")] + [0] * (4 - len(version.split(".")))
    wanted = (parts[0] << 16 | parts[1], parts[2] << 16 | parts[3])
    for what, numbers in (("file", (file_ms, file_ls)), ("product", (product_ms, product_ls))):
        shown = f"{numbers[0] >> 16}.{numbers[0] & 0xFFFF}.{numbers[1] >> 16}.{numbers[1] & 0xFFFF}"
        print(f"  {what} version (numbers): {shown}")
        if numbers != wanted:
            faults.append(f"the {what} version is {shown}, not {version}")

    strings, translations = {}, []
    for child_key, _, grandchildren in children:
        if child_key == "StringFileInfo":
            for table, _, entries in grandchildren:
                strings[table.lower()] = {name: value for name, value, _ in entries}
        elif child_key == "VarFileInfo":
            for name, value, _ in grandchildren:
                if name == "Translation":
                    translations += [f"{language:04x}{codepage:04x}" for language, codepage
                                     in struct.iter_unpack("<HH", value)]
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
    faults = []
    try:
        image = Image(Path(options.exe).read_bytes())
        imports = image.imports()
        resources = image.resources()
    except (ValueError, struct.error) as error:
        print(f"FAIL {options.exe}: not a PE image that can be read: {error}")
        return 1
    print(f"{options.exe}: PE32+, machine {image.machine:#x}, subsystem {image.subsystem}, "
          f"link time {image.timestamp}, imports {', '.join(imports)}")
    if image.machine != 0x8664:
        faults.append(f"machine {image.machine:#x}, not x86-64 (0x8664)")
    if image.subsystem != 3:
        faults.append(f"subsystem {image.subsystem}, not the console (3)")
    if image.timestamp != options.epoch:
        faults.append(f"the link time is {image.timestamp}, not {options.epoch}")
    for name in imports:
        if name.lower() not in SYSTEM_DLLS and not name.lower().startswith("api-ms-win-"):
            faults.append(f"it imports {name}, which Windows does not bring")

    print("  resources: " + ", ".join(f"type {t} name {n} language {lang:#x}"
                                      for t, n, lang in sorted(resources, key=str)))
    versions = [data for (kind, _, _), data in resources.items() if kind == RT_VERSION]
    if len(versions) != 1:
        faults.append(f"{len(versions)} version resources, not one")
    else:
        faults += version_faults(versions[0], options.version, copyright_line)
    manifests = {(name, lang): data for (kind, name, lang), data in resources.items()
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
