#!/usr/bin/env python3
"""Configuring a build folder a second time changes no target's flags.

A configure whose result differs from the one before it makes every target whose flags changed
recompile all its objects, so the second `cmake` of a folder (or `scripts/test` after another
script configured it) rebuilds much of the tree for nothing. This configures a scratch folder
twice, with the generator and options of the build that runs this test, builds nothing, and
compares what the build tool reads after each: the compile flags, link lines and build rules of
every target (Unix Makefiles), or every command of the build (Ninja).

Usage: configure_stable_test.py SOURCE_DIR BINARY_DIR
"""
import pathlib
import re
import subprocess
import sys
import tempfile

# Per target, the files of a Makefiles build that decide what a build redoes: compile flags,
# link line, and the rules with their dependencies.
MAKE_FILES = ("flags.make", "link.txt", "build.make")
# Settings of the build being tested that a scratch configure repeats. Whatever CMake finds on
# its own (libraries, tools) it finds again, as a fresh folder would.
KEPT = re.compile(r"^(VLK_\w+|CMAKE_BUILD_TYPE|CMAKE_(C|CXX)_COMPILER(_LAUNCHER)?"
                  r"|CMAKE_(C|CXX|EXE_LINKER|SHARED_LINKER|MODULE_LINKER|STATIC_LINKER)_FLAGS"
                  r"|CMAKE_MAKE_PROGRAM)$")
ENTRY = re.compile(r"^([A-Za-z_][\w.+-]*):([A-Z]+)=(.*)$")


def cache_of(binary: pathlib.Path) -> dict:
    entries = {}
    for line in (binary / "CMakeCache.txt").read_text().splitlines():
        match = ENTRY.match(line)
        if match:
            entries[match.group(1)] = (match.group(2), match.group(3))
    return entries


def configure_args(binary: pathlib.Path) -> list:
    cache = cache_of(binary)
    args = ["-G", cache["CMAKE_GENERATOR"][1]]
    for name, (kind, value) in sorted(cache.items()):
        if kind not in ("INTERNAL", "STATIC") and KEPT.match(name):
            args.append(f"-D{name}:{kind}={value}")
    return args


def snapshot(scratch: pathlib.Path, generator: str) -> dict:
    """What the build tool reads, keyed by target (or by command for Ninja)."""
    seen = {}
    if generator == "Ninja":
        commands = subprocess.run(["ninja", "-C", str(scratch), "-t", "commands"],
                                  capture_output=True, text=True, check=True).stdout
        for command in commands.splitlines():
            target = re.search(r"CMakeFiles/([^/ ]+)\.dir/", command)
            key = target.group(1) if target else command[:120]
            seen.setdefault(key, []).append(command)
        return {key: "\n".join(sorted(lines)) for key, lines in seen.items()}
    for path in sorted(scratch.rglob("*.dir")):
        parts = [(path / name).read_text() for name in MAKE_FILES if (path / name).is_file()]
        if parts:
            seen[str(path.relative_to(scratch))] = "\n".join(parts)
    return seen


def main() -> int:
    source = pathlib.Path(sys.argv[1]).resolve()
    binary = pathlib.Path(sys.argv[2]).resolve()
    args = configure_args(binary)
    generator = args[1]
    with tempfile.TemporaryDirectory(prefix="configure_stable.") as tmp:
        scratch = pathlib.Path(tmp) / "build"
        snapshots = []
        for round_ in (1, 2):
            done = subprocess.run(["cmake", "-S", str(source), "-B", str(scratch), *args],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                print(f"configure {round_} failed:\n{done.stdout}{done.stderr}")
                return 1
            snapshots.append(snapshot(scratch, generator))
    first, second = snapshots
    if not first:
        print(f"nothing to compare: no targets found ({generator})")
        return 1
    changed = sorted(key for key in first.keys() | second.keys()
                     if first.get(key) != second.get(key))
    if changed:
        print(f"{len(changed)} of {len(first)} targets changed on the second configure "
              f"({generator}):")
        for key in changed:
            print(f"  {key}")
        return 1
    print(f"{len(first)} targets unchanged by a second configure ({generator})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
