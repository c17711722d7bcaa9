#!/usr/bin/env python3
"""Fails when #include lines are out of order; --fix orders them in place.

A block is a run of #include lines with no other line (blank or not) between them. Inside a block
the names follow in byte order, with their quotes or brackets, and a name given twice is kept
once; in the file's first block only, the file's own header comes first (`foo.cpp` and
`foo_test.cpp` own `"foo.h"` or `"x/foo.h"`). A header that must come before another whatever
their names says so by standing in a block of its own.

Blocks with only blank lines between them follow one order: the file's own header, then the
blocks of system headers (<...>), then those of the project's ("..."), each kind's blocks in
the order they stood. Where a project header comes before a system one, --fix splits a block
that holds both kinds and sets the own header apart from project headers that shared its block;
a group already in that order is left as it stands (`"own.h"` beside `"z.h"`, `<a.h>` beside
`"z.h"`). Blocks apart (with code, a comment or a conditional between them) keep their places.

The order inside a block is what clang-format does to include lines with the project's
.clang-format (SortIncludes: CaseSensitive, IncludeBlocks: Preserve, one include category): the
check first checks itself on broken copies, then that clang-format orders every checked file's
blocks as it does, so an editor that formats with that file and this check never disagree.
clang-format cannot express the order of the blocks themselves (IncludeBlocks: Preserve keeps
blocks where they are, and Regroup would merge the blocks of one kind), so that order is this
check's alone.

Usage: include_order_test.py SOURCE_DIR [--fix]
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

FOLDERS = ("update", "base", "tests", "bench", "fuzz")
SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
# The lines clang-format takes for includes, and the files in which it looks for an own header.
INCLUDE = re.compile(r'^[\t ]*#[\t ]*(import|include)[^"<]*(["<][^">]*[">])')
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".c++", ".cxx", ".m", ".mm"}
# IncludeIsMainRegex of .clang-format: foo_test.cpp owns foo.h as foo.cpp does.
OWN_SUFFIX = r"([-_](test|unittest))?$"
FORMAT_OFF = re.compile(r"^\s*//\s*clang-format\s+off\b")
FORMAT_ON = re.compile(r"^\s*//\s*clang-format\s+on\b")


def checked_files(root: pathlib.Path, suffixes=SUFFIXES):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in suffixes and path.is_file():
                yield path


def is_own_header(name: str, path: pathlib.Path) -> bool:
    if path.suffix not in SOURCE_SUFFIXES or not name.startswith('"'):
        return False
    header_stem = pathlib.PurePosixPath(name[1:-1]).stem
    file_stem = path.stem
    # A compound suffix (foo.cu.cc) also owns the header of its first part.
    shorter = file_stem.split(".")[0]
    own = re.compile(re.escape(header_stem) + OWN_SUFFIX, re.IGNORECASE)
    return bool(own.search(file_stem) or own.search(shorter))


def blocks(lines):
    """(first, last) line indices of each block of include lines, outside `clang-format off`."""
    found = []
    start = None
    off = False
    for index, line in enumerate(lines + [""]):
        included = not off and INCLUDE.match(line) is not None
        if included and start is None:
            start = index
        elif not included and start is not None:
            found.append((start, index))
            start = None
        if FORMAT_OFF.match(line):
            off = True
        elif FORMAT_ON.match(line):
            off = False
    return found


def sorted_lines(text: str, path: pathlib.Path) -> str:
    lines = text.split("\n")
    own_found = False
    out = list(lines)
    # The own header is the first include of the first block that names it.
    keyed = {}
    for number, (start, end) in enumerate(blocks(lines)):
        entries = []
        for line in lines[start:end]:
            name = INCLUDE.match(line).group(2)
            category = 1
            if number == 0 and not own_found and is_own_header(name, path):
                category = 0
                own_found = True
            entries.append((category, name, line))
        keyed[(start, end)] = entries
    for (start, end), entries in sorted(keyed.items(), reverse=True):
        ordered = sorted(entries, key=lambda entry: (entry[0], entry[1]))
        kept = []
        for entry in ordered:
            if not kept or kept[-1][2].strip() != entry[2].strip():
                kept.append(entry)
        out[start:end] = [entry[2] for entry in kept]
    return "\n".join(out)


def groups(lines):
    """The blocks of each run of blocks with only blank lines between them."""
    found = []
    for start, end in blocks(lines):
        if found and not any(line.strip() for line in lines[found[-1][-1][1]:start]):
            found[-1].append((start, end))
        else:
            found.append([(start, end)])
    return found


def is_system(line: str) -> bool:
    return INCLUDE.match(line).group(2).startswith("<")


def ordered_blocks(text: str, path: pathlib.Path) -> str:
    """The text of sorted blocks with each group in its order: own header, system, project."""
    lines = text.split("\n")
    out = list(lines)
    for number, group in reversed(list(enumerate(groups(lines)))):
        own = []
        cut = [lines[start:end] for start, end in group]
        if number == 0 and is_own_header(INCLUDE.match(cut[0][0]).group(2), path):
            own, cut[0] = cut[0][:1], cut[0][1:]
        kinds = [is_system(line) for block in cut for line in block]
        project_first = kinds.index(False) if False in kinds else len(kinds)
        if True not in kinds[project_first:]:
            continue
        system = [[line for line in block if is_system(line)] for block in cut]
        project = [[line for line in block if not is_system(line)] for block in cut]
        rebuilt = []
        for block in [own] + system + project:
            if block:
                rebuilt += ([""] if rebuilt else []) + block
        out[group[0][0]:group[-1][1]] = rebuilt
    return "\n".join(out)


def unsorted(root: pathlib.Path):
    """(path, ordered text, fault) of every checked file whose includes are out of order."""
    for path in checked_files(root):
        text = path.read_text()
        inside = sorted_lines(text, path)
        fixed = ordered_blocks(inside, path)
        if inside != text:
            yield path, fixed, "include block out of order"
        elif fixed != text:
            yield path, fixed, "project includes before system ones (own header, <...>, \"...\")"


def skeleton(text: str) -> str:
    """The file's include lines and format switches where they stand, every other line empty."""
    kept = (INCLUDE, FORMAT_OFF, FORMAT_ON)
    return "\n".join(line if any(pattern.match(line) for pattern in kept) else ""
                     for line in text.split("\n"))


def include_lines(text: str):
    return [line.strip() for line in text.split("\n") if INCLUDE.match(line)]


def disagreements(root: pathlib.Path, style: pathlib.Path):
    """Faults where clang-format orders a file's includes otherwise than sorted_lines does."""
    tool = shutil.which("clang-format")
    if tool is None:
        return ["clang-format not found (scripts/install-deps installs it)"]
    differ = []
    with tempfile.TemporaryDirectory() as tmp:
        copies = {}
        for path in checked_files(root):
            copy = pathlib.Path(tmp) / path.relative_to(root)
            copy.parent.mkdir(parents=True, exist_ok=True)
            copy.write_text(skeleton(path.read_text()))
            copies[path] = copy
        subprocess.run([tool, f"--style=file:{style}", "-i", *map(str, copies.values())],
                       check=True)
        for path, copy in copies.items():
            ours = include_lines(sorted_lines(path.read_text(), path))
            if include_lines(copy.read_text()) != ours:
                differ.append(f"clang-format orders the includes of {path.relative_to(root)} "
                              "otherwise")
    return differ


SELF_CASES = [
    # (file, text, ordered text): a text unlike its ordered text must be flagged, and --fix must
    # make it that; a text already ordered must pass untouched.
    ("update/src/a/thing.cpp",
     '#include <vector>\n#include <string>\n\n#include "z.h"\n#include "a/thing.h"\n',
     '#include <string>\n#include <vector>\n\n#include "a/thing.h"\n#include "z.h"\n'),
    # Byte order: upper case before lower, "a.h" before "a/b.h", the own header first.
    ("tests/update/x/thing_test.cpp",
     '#include "b.h"\n#include "x/thing.h"\n#include "B.h"\n#include "a/b.h"\n#include "a.h"\n',
     '#include "x/thing.h"\n#include "B.h"\n#include "a.h"\n#include "a/b.h"\n#include "b.h"\n'),
    # A block ends at any other line; a name twice in a block is kept once.
    ("base/src/t.h",
     '#include <b.h>\n#include <a.h>\n#ifdef X\n#include <d.h>\n#include <c.h>\n#include <c.h>\n'
     '#endif\n',
     '#include <a.h>\n#include <b.h>\n#ifdef X\n#include <c.h>\n#include <d.h>\n#endif\n'),
    # The own header, then system blocks, then project blocks, each kind in its order; the own
    # header is set apart from the project headers of its block.
    ("update/src/a/other.cpp",
     '#include "a/other.h"\n#include "z.h"\n\n#include <sys/x.h>\n\n#include "b.h"\n\n'
     '#include <vector>\n\nint x;\n',
     '#include "a/other.h"\n\n#include <sys/x.h>\n\n#include <vector>\n\n#include "z.h"\n\n'
     '#include "b.h"\n\nint x;\n'),
    # A block of both kinds is split; a header has no own header.
    ("bench/b/c.h",
     '#pragma once\n\n#include "c.h"\n#include <string>\n\n#include <asio.hpp>\n',
     '#pragma once\n\n#include <string>\n\n#include <asio.hpp>\n\n#include "c.h"\n'),
    # Blocks apart keep their places; an ordered file passes as it is.
    ("fuzz/d/e.cpp",
     '#include "d/e.h"\n\n#include <string>\n\n#include "f.h"\n\nnamespace {\n'
     '#include "table.inc"\n}\n#include <dlfcn.h>\n',
     '#include "d/e.h"\n\n#include <string>\n\n#include "f.h"\n\nnamespace {\n'
     '#include "table.inc"\n}\n#include <dlfcn.h>\n'),
]


def broken_copies(source: pathlib.Path):
    """(name, broken text, whole text) of the first ordered file of the tree with a block of
    three includes or more, its first two swapped; and of the first with a block of system
    headers followed by one of project headers (one blank line between), the two swapped: two
    files."""
    swapped_lines = swapped_blocks = None
    for path in checked_files(source):
        text = path.read_text()
        if ordered_blocks(sorted_lines(text, path), path) != text:
            continue
        name = str(path.relative_to(source))
        lines = text.split("\n")
        for start, end in blocks(lines):
            if swapped_lines is None and end - start >= 3:
                broken = list(lines)
                broken[start], broken[start + 1] = broken[start + 1], broken[start]
                swapped_lines = (name, "\n".join(broken), text)
        if swapped_lines is not None and swapped_lines[0] == name:
            continue  # two copies of one file would be one
        for group in groups(lines):
            for (start, end), (after, last) in zip(group, group[1:]):
                if swapped_blocks is None and after == end + 1 and \
                        all(is_system(line) for line in lines[start:end]) and \
                        not any(is_system(line) for line in lines[after:last]):
                    broken = lines[:start] + lines[after:last] + [""] + lines[start:end] + \
                        lines[last:]
                    swapped_blocks = (name, "\n".join(broken), text)
        if swapped_lines and swapped_blocks:
            break
    return swapped_lines, swapped_blocks


def self_check(source: pathlib.Path) -> list:
    """Faults of the check itself: broken copies it passes, or that --fix leaves broken."""
    faults = []
    cases = list(SELF_CASES)
    lines_swapped, blocks_swapped = broken_copies(source)
    if lines_swapped is None:
        faults.append("self-check: no ordered file with a block of three includes in the tree")
    if blocks_swapped is None:
        faults.append("self-check: no ordered file with a system block before a project block")
    cases += [case for case in (lines_swapped, blocks_swapped) if case is not None]
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text, want in cases:
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        flagged = {str(path.relative_to(root)) for path, _, _ in unsorted(root)}
        for name, text, want in cases:
            if (name in flagged) != (text != want):
                faults.append(f"self-check: {name} {'' if name in flagged else 'not '}flagged")
        for _ in fix(root):
            pass
        for name, text, want in cases:
            got = (root / name).read_text()
            if got != want:
                faults.append(f"self-check: {name} fixed to\n{got}want\n{want}")
        if list(unsorted(root)):
            faults.append("self-check: files still flagged after --fix")
    return faults


def fix(root: pathlib.Path):
    for path, fixed, _ in list(unsorted(root)):
        path.write_text(fixed)
        yield path


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    if "--fix" in sys.argv[2:]:
        for path in fix(root):
            print(f"ordered {path.relative_to(root)}")
        return 0
    faults = self_check(root)
    faults += disagreements(root, root / ".clang-format")
    for path, _, fault in unsorted(root):
        faults.append(f"{path.relative_to(root)}: {fault}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"\n{len(faults)} faults; `{sys.argv[0]} {root} --fix` orders them")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
