#!/usr/bin/env python3
"""Fails when a map of the code (update/src/README.md, base/README.md) and the tree part ways.

Every source file under update/src and base/src has a row of its table; every row names at least
one test that ctest knows, and every name in a row's "Tests" cell is one the tree knows (a
ctest, a fuzz target, a prefix of ctests such as `kzo_`, or a path): from any file of the
program to its tests in one step, and no row that points nowhere.

Usage: source_map_test.py SOURCE_DIR BINARY_DIR
"""
import pathlib
import re
import subprocess
import sys

HEADING = re.compile(r"^## (?:`([a-z_]+)/`|Top level)")
TICKED = re.compile(r"`([^`]+)`")


def known_ctests(binary: pathlib.Path) -> set:
    listed = subprocess.run(["ctest", "--test-dir", str(binary), "-N"], capture_output=True,
                            text=True, check=True).stdout
    return set(re.findall(r"Test\s+#\d+: (\S+)", listed))


class Names:
    """What a "Tests" cell may name."""

    def __init__(self, source: pathlib.Path, ctests: set):
        self.source, self.ctests = source, ctests

    def is_fuzz_target(self, name: str) -> bool:
        # fuzz/<area>/fuzz_<name>.cpp builds the target fuzz_<area>_<name>.
        m = re.fullmatch(r"fuzz_([a-z]+)_([a-z0-9_]+)", name)
        return bool(m) and (self.source / "fuzz" / m.group(1) / f"fuzz_{m.group(2)}.cpp").is_file()

    def is_prefix(self, name: str) -> bool:
        return name.endswith("_") and any(t.startswith(name) for t in self.ctests)

    def is_path(self, name: str) -> bool:
        return "/" in name and (self.source / name.rstrip("/")).exists()

    def fault(self, name: str):
        if name in self.ctests or self.is_fuzz_target(name) or self.is_prefix(name) \
                or self.is_path(name):
            return None
        if re.fullmatch(r"[a-z0-9_]+", name):
            return f"`{name}`: no such ctest or fuzz target"
        return f"`{name}`: neither a ctest nor a path of the tree"


def table_rows(readme: pathlib.Path, folder_of):
    """(line number, folder, cells) of each row of the tables (not their heading rows);
    folder_of maps a line to its section."""
    folder = None
    for number, line in enumerate(readme.read_text().splitlines(), 1):
        folder = folder_of(line, folder)
        if folder is None or not line.startswith("| ") or line.startswith(("| File(s) |",
                                                                           "| Prefix |")):
            continue
        yield number, folder, line.split(" | ")


def check_tests_cell(where: str, cell: str, names: Names, src: pathlib.Path, faults: list):
    """A cell may also name a file of the map's own folder, to say what a test covers."""
    ticked = TICKED.findall(cell)
    if not any(t in names.ctests for t in ticked):
        faults.append(f"{where}: the row names no ctest")
    for name in ticked:
        fault = None if (src / name).is_file() else names.fault(name)
        if fault:
            faults.append(f"{where}: {fault}")


def check_update_map(source: pathlib.Path, names: Names, faults: list) -> int:
    src = source / "update" / "src"
    readme = src / "README.md"

    def folder_of(line, folder):
        m = HEADING.match(line)
        if m:
            return m.group(1) or ""
        return None if line.startswith("## ") else folder

    mapped = set()
    for number, folder, cells in table_rows(readme, folder_of):
        for name in TICKED.findall(cells[0]):
            mapped.add(f"{folder}/{name}" if folder else name)
        check_tests_cell(f"update/src/README.md:{number}", cells[-1], names, src, faults)
    for path in sorted(src.rglob("*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            rel = path.relative_to(src).as_posix()
            if rel not in mapped:
                faults.append(f"{rel}: no row in update/src/README.md")
    for name in sorted(mapped):
        if not (src / name).is_file():
            faults.append(f"{name}: has a row in update/src/README.md but no file")
    return len(mapped)


def check_base_map(source: pathlib.Path, names: Names, faults: list) -> int:
    src = source / "base" / "src"
    readme = source / "base" / "README.md"
    mapped = set()
    for number, _, cells in table_rows(readme, lambda line, folder: ""):
        # Prefix | Header(s) | Source files | Tests: the files are named in the middle cells.
        for cell in cells[1:-1]:
            mapped.update(n for n in TICKED.findall(cell) if re.search(r"\.(h|c|cpp)$", n))
        check_tests_cell(f"base/README.md:{number}", cells[-1], names, src, faults)
    for path in sorted(src.iterdir()):
        if path.suffix in (".h", ".c", ".cpp") and path.is_file() and path.name not in mapped:
            faults.append(f"base/src/{path.name}: no row in base/README.md")
    for name in sorted(mapped):
        if not (src / name).is_file():
            faults.append(f"{name}: has a row in base/README.md but no file in base/src")
    return len(mapped)


def main() -> int:
    source, binary = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    names = Names(source, known_ctests(binary))
    faults = []
    update_files = check_update_map(source, names, faults)
    base_files = check_base_map(source, names, faults)
    for fault in faults:
        print(fault)
    print(f"{len(faults)} fault(s)" if faults else
          f"{update_files} files of update/src and {base_files} of base/src mapped, "
          "every row's tests known")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
