#!/usr/bin/env python3
"""Fails when a file of the update program includes a file of a layer above its own, when two
of its modules include each other, or when a file outside kzo/ reads the protocol's wire format
itself.

The layers, lowest first, are those of update/src/README.md ("Layers"): a file may include files
of its own layer and of any layer below it, never one above, and never a sibling of the same
height (proxy/ and component/ know nothing of each other). The base library and the generated
headers lie below every layer; they are not checked here.

Inside a layer, modules (a header and its source: kzo/object.h and kzo/object.cpp) form no
cycle either: when one module includes another, nothing of the other includes the first, not
directly and not through further modules. What both need lies in a module below them.

The wire format is kzo/'s alone: a file elsewhere (the exchange's head gate among them) is handed
what kzo/ parsed (kzo::PackageHead, kzo::Object's accessors) and names neither the headers as
they lie on the wire (object_hdr, package_hdr: a reinterpret_cast to one, an offsetof into one)
nor their byte access (wire::Load32 and the rest).

Usage: include_layers_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

from source_map_test import code_of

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
# What reads the wire format: its headers' structs, the offsets into them, its byte access.
WIRE = re.compile(r"\b(?:object_hdr|package_hdr)\b|\boffsetof\s*\(|\bwire::")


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


def module_of(rel: pathlib.PurePosixPath) -> str:
    """A file's module: its path without the suffix, the same for a header and its source."""
    return rel.with_suffix("").as_posix()


def module_cycles(includes):
    """The groups of modules that include each other, directly or through others, each with the
    include lines that tie it; `includes` maps a module to {included module: [where]}."""
    order, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(module):  # Tarjan's strongly connected components
        order[module] = low[module] = len(order)
        stack.append(module)
        on_stack.add(module)
        for other in sorted(includes.get(module, {})):
            if other not in order:
                visit(other)
                low[module] = min(low[module], low[other])
            elif other in on_stack:
                low[module] = min(low[module], order[other])
        if low[module] == order[module]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == module:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for module in sorted(includes):
        if module not in order:
            visit(module)
    result = []
    for group in sorted(groups):
        ties = sorted(where for a in group for b, places in includes[a].items() if b in group
                      for where in places)
        result.append((group, ties))
    return result


def main() -> int:
    src = pathlib.Path(sys.argv[1]) / "update" / "src"
    faults = []
    wire_reads = []
    includes = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        source = group_of(rel)
        if source is None:
            faults.append(f"{rel}: folder {rel.parts[0]}/ has no layer; add it to the map and here")
            continue
        text = path.read_text(errors="replace")
        lines = zip(text.split("\n"), code_of(text).split("\n"))
        for number, (line, code) in enumerate(lines, 1):
            if source != "kzo" and WIRE.search(code):
                wire_reads.append(f"{rel}:{number}: reads the wire format outside kzo/: "
                                  f"{line.strip()}")
            m = INCLUDE.match(line)
            if not m:
                continue
            included = src / m.group(1)
            if not included.is_file():
                continue  # the base library, generated headers, build settings
            module, other = module_of(rel), module_of(pathlib.PurePosixPath(m.group(1)))
            if other != module:
                includes.setdefault(module, {}).setdefault(other, []).append(f"{rel}:{number}")
            target = group_of(pathlib.PurePosixPath(m.group(1)))
            if target is None:
                continue  # reported as a file of its own
            if not may_include(source, target):
                faults.append(f"{rel}:{number}: {source} (layer {HEIGHT[source]}) includes "
                              f"{m.group(1)}, of {target} (layer {HEIGHT[target]})")
    cycles = module_cycles(includes)
    for fault in faults:
        print(fault)
    print(f"{len(faults)} upward include(s)" if faults else "no upward include")
    for group, ties in cycles:
        print(f"modules {', '.join(group)} form an include cycle: {', '.join(ties)}")
    print(f"{len(cycles)} include cycle(s) of modules" if cycles else "no include cycle of modules")
    for read in wire_reads:
        print(read)
    print(f"{len(wire_reads)} read(s) of the wire format outside kzo/" if wire_reads
          else "no read of the wire format outside kzo/")
    return 1 if faults or cycles or wire_reads else 0


if __name__ == "__main__":
    sys.exit(main())
