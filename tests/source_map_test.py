#!/usr/bin/env python3
"""Fails when the map of update/src (update/src/README.md) and the tree part ways.

Every source file under update/src has a row of its folder's table, and every test a row names
is a test that ctest knows: from any file of the program to its tests in one step.

Usage: source_map_test.py SOURCE_DIR BINARY_DIR
"""
import pathlib
import re
import subprocess
import sys

HEADING = re.compile(r"^## (?:`([a-z_]+)/`|Top level)")
TICKED = re.compile(r"`([^`]+)`")
TEST_NAME = re.compile(r"^[a-z0-9_]+_test$|^update_e2e_[a-z0-9_]+$|^kzo_golden_fixtures_current$")


def main() -> int:
    source, binary = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    src = source / "update" / "src"
    listed = subprocess.run(["ctest", "--test-dir", str(binary), "-N"], capture_output=True,
                            text=True, check=True).stdout
    known_tests = set(re.findall(r"Test\s+#\d+: (\S+)", listed))

    mapped, named_tests = set(), set()
    folder = None
    for line in (src / "README.md").read_text().splitlines():
        m = HEADING.match(line)
        if m:
            folder = m.group(1) or ""
            continue
        if line.startswith("## "):
            folder = None
        if folder is None or not line.startswith("| `"):
            continue
        cells = line.split(" | ")
        for name in TICKED.findall(cells[0]):
            mapped.add(f"{folder}/{name}" if folder else name)
        for name in TICKED.findall(cells[-1]):
            if TEST_NAME.match(name):
                named_tests.add(name)

    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            rel = path.relative_to(src).as_posix()
            if rel not in mapped:
                faults.append(f"{rel}: no row in update/src/README.md")
    for name in sorted(mapped):
        if not (src / name).is_file():
            faults.append(f"{name}: has a row in update/src/README.md but no file")
    for name in sorted(named_tests - known_tests):
        faults.append(f"{name}: named in update/src/README.md but no such ctest")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} fault(s)" if faults else
          f"{len(mapped)} files mapped, {len(named_tests)} tests named, all known")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
