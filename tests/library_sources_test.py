#!/usr/bin/env python3
"""Fails when a library's source is compiled into a second target, or a benchmark builds on a file
of the tests' folders.

Each folder of code builds one library (`kzo_lib`, `trust_core`, `update_lib`, `base`, ...), and
every program that needs its code links that library: a source compiled a second time into another
target is a second copy of the same code, built and kept apart from the first. A benchmark
measures the program's code, and builds on nothing of a test folder; what tests and benchmarks
share lies in tests/support (support/kzo_writer.h, the capture of the log, the sandbox check).

This configures a scratch folder with the options of the build that runs it and reads every
target's sources and libraries from CMake's file API. The fuzz targets' libraries are left out:
they compile a library's sources again on purpose, instrumented for coverage, which the program and
its tests do not carry. So are the stand-in engines, modules loaded at run time, one source built
many ways.

Usage: library_sources_test.py SOURCE_DIR BINARY_DIR
"""
import json
import pathlib
import subprocess
import sys
import tempfile

from configure_stable_test import configure_args

LIBRARIES = {"STATIC_LIBRARY", "OBJECT_LIBRARY", "SHARED_LIBRARY"}
# What tests and benchmarks may share: tests/support, the helpers of more than one folder.
SHARED = "tests/support/"


def targets_of(scratch: pathlib.Path) -> dict:
    """Every target of the scratch build, by id, as the file API describes it."""
    reply = scratch / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(next(reply.glob("codemodel-v2-*.json")).read_text())
    found = {}
    for entry in index["configurations"][0]["targets"]:
        target = json.loads((reply / entry["jsonFile"]).read_text())
        found[target["id"]] = target
    return found


def compiled(target: dict) -> list:
    return [s["path"] for s in target.get("sources", []) if "compileGroupIndex" in s]


def linked(target: dict, targets: dict) -> list:
    """The libraries a target links, directly or through others."""
    seen, todo = {}, [d["id"] for d in target.get("dependencies", [])]
    while todo:
        other = targets.get(todo.pop())
        if other is None or other["id"] in seen or other["type"] not in LIBRARIES:
            continue
        seen[other["id"]] = other
        todo.extend(d["id"] for d in other.get("dependencies", []))
    return sorted(seen.values(), key=lambda t: t["name"])


def folder_of(target: dict) -> str:
    return target["paths"]["source"]


def faults_of(targets: dict) -> list:
    faults = []
    checked = [t for t in targets.values() if folder_of(t).split("/")[0] != "fuzz"]
    homes = {}
    for target in checked:
        if target["type"] in ("STATIC_LIBRARY", "OBJECT_LIBRARY"):
            for path in compiled(target):
                homes.setdefault(path, []).append(target["name"])
    for path, names in sorted(homes.items()):
        if len(names) > 1:
            faults.append(f"{path}: compiled into the libraries {', '.join(sorted(names))}")
    for target in sorted(checked, key=lambda t: t["name"]):
        if target["type"] in ("STATIC_LIBRARY", "OBJECT_LIBRARY"):
            continue
        for path in compiled(target):
            if path in homes:
                faults.append(f"{path}: compiled into {target['name']} besides its library "
                              f"{', '.join(sorted(homes[path]))}; link the library")
    for target in sorted(checked, key=lambda t: t["name"]):
        if folder_of(target).split("/")[0] != "bench":
            continue
        uses = [(path, "") for path in compiled(target)]
        uses += [(path, f" (through {lib['name']})") for lib in linked(target, targets)
                 for path in compiled(lib)]
        for path, through in uses:
            if path.startswith("tests/") and not path.startswith(SHARED):
                faults.append(f"benchmark {target['name']} builds on {path}{through}, a file of "
                              f"a test folder; share it through {SHARED}")
    return faults


def main() -> int:
    source = pathlib.Path(sys.argv[1]).resolve()
    binary = pathlib.Path(sys.argv[2]).resolve()
    with tempfile.TemporaryDirectory(prefix="library_sources.") as tmp:
        scratch = pathlib.Path(tmp) / "build"
        query = scratch / ".cmake" / "api" / "v1" / "query"
        query.mkdir(parents=True)
        (query / "codemodel-v2").touch()
        done = subprocess.run(["cmake", "-S", str(source), "-B", str(scratch),
                               *configure_args(binary)], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"configure failed:\n{done.stdout}{done.stderr}")
            return 1
        targets = targets_of(scratch)
    faults = faults_of(targets)
    for fault in faults:
        print(fault)
    print(f"{len(faults)} source(s) built outside their one library or under a benchmark"
          if faults else f"every library's sources in it alone, no benchmark on a test file "
          f"({len(targets)} targets)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
