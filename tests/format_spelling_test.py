#!/usr/bin/env python3
"""Fails when a constant or check of the wire format is spelt other than through its format.

What the protocol fixes of every package and every object (the header's size, salt and check, the
storage flags, the bounds) belongs to `kzo::PackageFormat` (kzo/package_format.h) and
`kzo::ObjectFormat` (kzo/object_format.h), and is written `PackageFormat::kHeaderSize`,
`ObjectFormat::kCompressed`: one spelling for each, which a search finds whole. `Package` and
`Object` hold one package and one object; they do not derive from their format, and a member of a
format written through them (`Package::kHeaderSize`) is refused, in the code, its tests,
benchmarks and fuzz targets, and in the documents and maps.

The members are read from the two format headers, so a constant added there is covered at once.

Usage: format_spelling_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

from source_map_test import tree_files

# The class that holds one package or object, and the format that holds what every one shares.
FORMATS = {"Package": "kzo/package_format.h", "Object": "kzo/object_format.h"}
# Where the spellings are read: the code and every text that names it.
SUFFIXES = {".h", ".cpp", ".c", ".md", ".cmake"}
NAMES = {"CMakeLists.txt"}
MEMBER = re.compile(r"^\s*static\s+(?:constexpr\s+)?[\w:<>\s]+?\b(\w+)\s*(?:\[[^]]*\])?\s*[=(]")


def members(header: pathlib.Path, format_name: str) -> set:
    """The static members of the struct `format_name` in `header`."""
    text = header.read_text()
    start = text.index(f"struct {format_name} {{")
    body = text[start:text.index("\n};", start)]
    return {m.group(1) for line in body.splitlines() for m in [MEMBER.match(line)] if m}


def texts(source: pathlib.Path):
    """The files of the tree where a spelling is read, build folders and hidden ones left out."""
    for rel in sorted(map(pathlib.PurePosixPath, tree_files(source))):
        if rel.suffix in SUFFIXES or rel.name in NAMES:
            yield rel, source / rel


def main() -> int:
    source = pathlib.Path(sys.argv[1])
    src = source / "update" / "src"
    rules = []
    for holder, header in FORMATS.items():
        format_name = f"{holder}Format"
        names = members(src / header, format_name)
        if not names:
            print(f"{header}: no member of {format_name} found")
            return 1
        spelt = re.compile(rf"\b{holder}::({'|'.join(sorted(names))})\b")
        derived = re.compile(rf"\bclass\s+{holder}\b[^;{{]*:[^;{{]*\b{format_name}\b")
        rules.append((holder, format_name, spelt, derived))
    faults = []
    for rel, path in texts(source):
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            for holder, format_name, spelt, derived in rules:
                for m in spelt.finditer(line):
                    faults.append(f"{rel}:{number}: `{holder}::{m.group(1)}` is "
                                  f"`{format_name}::{m.group(1)}`")
                if derived.search(line):
                    faults.append(f"{rel}:{number}: {holder} derives from {format_name}; "
                                  f"spell its members through {format_name}")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} format member(s) spelt through Package or Object" if faults
          else "every format member spelt through its format")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
