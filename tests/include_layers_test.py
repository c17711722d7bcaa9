#!/usr/bin/env python3
"""Fails when a file of the update program includes a file of a layer above its own.

The layers, lowest first, are those of update/src/README.md ("Layers"): a file may include files
of its own layer and of any layer below it, never one above, and never a sibling of the same
height (proxy/ and component/ know nothing of each other). The base library and the generated
headers lie below every layer; they are not checked here.

Usage: include_layers_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

# Files of the top folder that everything may use: errors, the timed network step, secrets,
# addresses, the program's own files, the error of a failed system call and the one reading of
# an HTTP reply header.
FOUNDATION = {
    "endpoint.h", "endpoint.cpp", "error.h", "error_category.h",
    "exception_code.h", "http_header.h", "http_header.cpp", "last_error.h", "object_id_parts.h", "progress.h", "progress.cpp",
    "proxy_type.h", "reserve.h", "secret.h", "ssl_ptr.h", "task.h", "own_files.h",
    "own_files.cpp",
}
# The settings the run is given: the client attributes, made from configuration.
SETTINGS = {"attributes.h", "attributes.cpp"}

# Layer of each group, lowest first; groups of one height may not include each other.
HEIGHT = {
    "foundation": 0,
    "kzo": 1,
    "feature": 1,
    "trust": 1,
    "settings": 2,
    "proxy": 3,
    "component": 3,
    "fleet": 3,
    "transport": 4,
    "sandbox": 4,
    "exchange": 5,
    "run": 6,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def group_of(rel: pathlib.PurePosixPath):
    """The group of a path under update/src, or None for one of no known layer."""
    if len(rel.parts) == 1:
        if rel.name in FOUNDATION:
            return "foundation"
        if rel.name in SETTINGS:
            return "settings"
        return "run"
    folder = rel.parts[0]
    return folder if folder in HEIGHT else None


def may_include(source: str, target: str) -> bool:
    return source == target or HEIGHT[target] < HEIGHT[source]


def main() -> int:
    src = pathlib.Path(sys.argv[1]) / "update" / "src"
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        source = group_of(rel)
        if source is None:
            faults.append(f"{rel}: folder {rel.parts[0]}/ has no layer; add it to the map and here")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            included = src / m.group(1)
            if not included.is_file():
                continue  # the base library, generated headers, build settings
            target = group_of(pathlib.PurePosixPath(m.group(1)))
            if target is None:
                continue  # reported as a file of its own
            if not may_include(source, target):
                faults.append(f"{rel}:{number}: {source} (layer {HEIGHT[source]}) includes "
                              f"{m.group(1)}, of {target} (layer {HEIGHT[target]})")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} upward include(s)" if faults else "no upward include")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
