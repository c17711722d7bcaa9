#!/usr/bin/env python3
"""The two checks of the code's maps fail on a broken copy of the tree, and pass on a whole one.

include_layers_test.py and source_map_test.py guard the maps; a check that passes whatever the
tree says guards nothing. Each case copies the tracked files, breaks one thing and expects the
check to fail naming it.

Usage: map_checks_test.py SOURCE_DIR BINARY_DIR
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None
BINARY = pathlib.Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else None
TESTS = pathlib.Path(__file__).resolve().parent


def tracked_copy(into: pathlib.Path):
    files = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-z", "update", "base", "fuzz",
                            "tests", "docs"], capture_output=True, check=True).stdout
    for name in filter(None, files.decode().split("\0")):
        target = into / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if (SOURCE / name).is_file():
            shutil.copy2(SOURCE / name, target)


def replace_once(path: pathlib.Path, old: str, new: str):
    text = path.read_text()
    assert text.count(old) >= 1, f"{old!r} not in {path}"
    path.write_text(text.replace(old, new, 1))


def row_of(readme: pathlib.Path, starts: str) -> str:
    return next(line for line in readme.read_text().splitlines() if line.startswith(starts))


class MapChecks(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.tree = pathlib.Path(self.tmp.name)
        tracked_copy(self.tree)

    def tearDown(self):
        self.tmp.cleanup()

    def run_check(self, script: str, *args):
        return subprocess.run([sys.executable, str(TESTS / script), str(self.tree), *args],
                              capture_output=True, text=True)

    def layers(self):
        return self.run_check("include_layers_test.py")

    def source_map(self):
        return self.run_check("source_map_test.py", str(BINARY))

    def test_whole_copy_passes_both(self):
        self.assertEqual(self.layers().returncode, 0, self.layers().stdout)
        self.assertEqual(self.source_map().returncode, 0, self.source_map().stdout)

    def test_upward_includes_fail(self):
        src = self.tree / "update" / "src"
        cases = [
            ("kzo/wire.h", '#include "exchange/zrv.h"\n', "kzo/wire.h:1: kzo (layer 1)"),
            ("transport/http_reply.cpp", '#include "exchange/spool.h"\n', "transport (layer 4)"),
            ("fleet/schedule.h", '#include "proxy/chain.h"\n', "fleet (layer 3)"),
            ("own_files.h", '#include "comp_update.h"\n', "foundation (layer 0)"),
        ]
        for file, line, said in cases:
            with self.subTest(file=file):
                path = src / file
                kept = path.read_text()
                path.write_text(line + kept)
                result = self.layers()
                path.write_text(kept)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(said, result.stdout)

    def test_module_cycles_fail(self):
        src = self.tree / "update" / "src"
        cases = [
            ("kzo/object_decoder.cpp", '#include "kzo/object.h"\n',
             "modules kzo/object, kzo/object_decoder form an include cycle"),
            ("kzo/package_reader.h", '#include "kzo/package.h"\n',
             "modules kzo/package, kzo/package_reader form an include cycle"),
            ("transport/http_reply.cpp", '#include "transport/downloader.h"\n',
             "modules transport/downloader, transport/http_reply form an include cycle"),
            # A ring through a third module: package.h > object.h > object_format.h > package.h.
            ("kzo/object_format.h", '#include "kzo/package.h"\n', "kzo/object_format.h:1"),
        ]
        for file, line, said in cases:
            with self.subTest(file=file):
                path = src / file
                kept = path.read_text()
                path.write_text(line + kept)
                result = self.layers()
                path.write_text(kept)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(said, result.stdout)
                self.assertIn("no upward include", result.stdout)

    def test_broken_maps_fail(self):
        update_map = self.tree / "update" / "src" / "README.md"
        base_map = self.tree / "base" / "README.md"
        spool_row = row_of(update_map, "| `spool.h`, `spool.cpp` |")
        lock_row = row_of(base_map, "| `one_instance` |")
        cases = [
            ("a file without a row", update_map, spool_row + "\n", "",
             "exchange/spool.h: no row in update/src/README.md"),
            ("a row that names no test", update_map, spool_row,
             spool_row.rsplit(" | ", 1)[0] + " | through its users |", "the row names no ctest"),
            ("a misspelt test", update_map, "`exchange_spool_test`", "`exchange_spol_tset`",
             "`exchange_spol_tset`: no such ctest"),
            ("a test name without its folder", base_map, "`base_lock_test`", "`lock_test`",
             "`lock_test`: no such ctest"),
            ("a base row that names no test", base_map, lock_row,
             lock_row.rsplit(" | ", 1)[0] + " | `tests/base/` |", "the row names no ctest"),
            ("a base file without a row", base_map, "`one_instance_file.h`", "`one_instance_f.h`",
             "base/src/one_instance_file.h: no row in base/README.md"),
        ]
        for what, readme, old, new, said in cases:
            with self.subTest(what):
                kept = readme.read_text()
                replace_once(readme, old, new)
                result = self.source_map()
                readme.write_text(kept)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(said, result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
