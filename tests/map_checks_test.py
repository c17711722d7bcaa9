#!/usr/bin/env python3
"""The two checks of the code's maps fail on a broken copy of the tree, and pass on a whole one.

include_layers_test.py and source_map_test.py guard the maps; a check that passes whatever the
tree says guards nothing. The cases share one copy of the tracked files; each breaks one thing (or
a few names at once, each a fault of its own), expects the check to fail naming it, and puts the
copy back.

Usage: map_checks_test.py SOURCE_DIR BINARY_DIR
"""
import contextlib
import io
import pathlib
import runpy
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

SOURCE = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None
BINARY = pathlib.Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else None
TESTS = pathlib.Path(__file__).resolve().parent


def tracked_copy(into: pathlib.Path):
    # The whole tree: the maps name files and folders of all of it.
    files = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-z"], capture_output=True,
                           check=True).stdout
    for name in filter(None, files.decode().split("\0")):
        target = into / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if (SOURCE / name).is_file():
            shutil.copy2(SOURCE / name, target)


def replace_once(path: pathlib.Path, old: str, new: str) -> int:
    """The number of the line where the text was replaced."""
    text = path.read_text()
    assert text.count(old) >= 1, f"{old!r} not in {path}"
    path.write_text(text.replace(old, new, 1))
    return text.count("\n", 0, text.index(old)) + 1


def row_of(readme: pathlib.Path, starts: str) -> str:
    return next(line for line in readme.read_text().splitlines() if line.startswith(starts))


class BrokenCopy(unittest.TestCase):
    """One copy for all cases: each case puts back what it broke before it asserts."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tree = pathlib.Path(cls.tmp.name)
        tracked_copy(cls.tree)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_check(self, script: str, *args):
        """The check run as ctest runs it, in this process: a new interpreter for each of the
        many runs would take longer than the checks."""
        out, kept = io.StringIO(), sys.argv
        sys.argv = [str(TESTS / script), str(self.tree), *args]
        try:
            with contextlib.redirect_stdout(out):
                runpy.run_path(sys.argv[0], run_name="__main__")
            code = 0
        except SystemExit as end:
            code = end.code if isinstance(end.code, int) else 1
        finally:
            sys.argv = kept
        return types.SimpleNamespace(returncode=code, stdout=out.getvalue())

    def assert_faults(self, check, cases, located=True):
        """Each (what, file, unique old text, new text, the fault's words: one text or a list)
        put into the copy at once; `check` fails and names each, at its line when `located`."""
        kept, said_at = {}, []
        try:
            for what, file, old, new, said in cases:
                path = self.tree / file
                kept.setdefault(path, path.read_text())
                line = replace_once(path, old, new)
                for words in [said] if isinstance(said, str) else said:
                    said_at.append((what, f"{file}:{line}: {words}" if located else words))
            result = check()
        finally:
            for path, text in kept.items():
                path.write_text(text)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        for what, said in said_at:
            with self.subTest(what):
                self.assertIn(said, result.stdout)


class MapChecks(BrokenCopy):
    def layers(self):
        return self.run_check("include_layers_test.py")

    def source_map(self):
        return self.run_check("source_map_test.py", str(BINARY))

    def assert_each_include_fails(self, cases, also=None):
        """Each (file of update/src, line put at its top: an include, or code that reads the wire
        format, what the layer test must say) fails the layer test alone; the file is put back
        after each."""
        for file, line, said in cases:
            with self.subTest(file=file, line=line):
                path = self.tree / "update" / "src" / file
                kept = path.read_text()
                path.write_text(line + kept)
                result = self.layers()
                path.write_text(kept)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(said, result.stdout)
                if also:
                    self.assertIn(also, result.stdout)

    def test_whole_copy_passes_both(self):
        for result in (self.layers(), self.source_map()):
            self.assertEqual(result.returncode, 0, result.stdout)

    def test_upward_includes_fail(self):
        cases = [
            ("kzo/wire.h", '#include "exchange/zrv.h"\n', "kzo/wire.h:1: kzo (layer 1)"),
            ("transport/http_reply.cpp", '#include "exchange/spool.h"\n', "transport (layer 4)"),
            ("fleet/schedule.h", '#include "proxy/chain.h"\n', "fleet (layer 3)"),
            ("own_files.h", '#include "comp_update.h"\n', "foundation (layer 0)"),
        ]
        self.assert_each_include_fails(cases)

    def test_module_cycles_fail(self):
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
        self.assert_each_include_fails(cases, also="no upward include")

    def test_wire_reads_outside_kzo_fail(self):
        """Each way the head gate once read the wire bytes itself, put back in a copy of it."""
        file = "exchange/signed_response.cpp"
        said = f"{file}:1: reads the wire format outside kzo/"
        cases = [
            (file, "const auto* h = reinterpret_cast<const kzo::object_hdr*>(package + 64);\n",
             said),
            (file, "const size_t at = offsetof(kzo::object_hdr, data_length);\n", said),
            (file, "const uint32_t total = kzo::wire::Load32(package + 12);\n", said),
            # A "//" inside a string starts no comment: what follows it is still code.
            (file, 'VLKC_LOG(VLKC_LOG_INFO, "from http://%s", kzo::wire::Load32(package + 12));\n',
             said),
        ]
        self.assert_each_include_fails(cases, also="no upward include")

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

    def test_stale_names_fail(self):
        """A name the tree does not know, in any cell or section of a map, fails on its line."""
        update_map = "update/src/README.md"
        cases = [
            # what, file, unique old text, new text, the fault's words
            ("a misspelt symbol in What it holds", update_map,
             "(`ProcessDownloadResponse`, one object ID", "(`Downlod`, one object ID",
             "`Downlod`: no such file, test, build name or symbol"),
            ("a name longer than the symbol's in Words", update_map,
             "`ProcessDownloadResponse` and the transports'",
             "`ProcessDownloadResponseNoSuch` and the transports'",
             "`ProcessDownloadResponseNoSuch`: no such file, test, build name or symbol"),
            ("a missing file name in What it holds", update_map,
             "(logged through the filter of `proxy/redact.h`",
             "(logged through the filter of `proxy/redacts.h`",
             "`proxy/redacts.h`: no such file or folder"),
            ("a misspelt symbol in Where to look", update_map,
             "(one exchange, `ZRVDownload::Download`", "(one exchange, `ZRVDownload::Downlod`",
             "`ZRVDownload::Downlod`: no such file, test, build name or symbol"),
            ("a member under a class that has none of that name", update_map,
             "`Updater::RunJobs` runs the posted jobs", "`ComponentUpdate::RunJobs` runs the",
             "`ComponentUpdate::RunJobs`: no such file"),
            ("a missing file name in Where to look", update_map,
             "(`Spool`, `exchange/spool.cpp`)", "(`Spool`, `spools.cpp`)",
             "`spools.cpp`: no such file or folder"),
            ("a misspelt symbol in the base map", "base/README.md", "(`file_create_one_dir`:",
             "(`file_create_one_dri`:", "`file_create_one_dri`: no such file"),
            ("a missing folder in the top README's Layout", "README.md", "(`tmpfiles.d/`)",
             "(`tmpfile.d/`)", "`tmpfile.d/`: no such file or folder"),
        ]
        # Each fault is a text's own, so one run shows them all; no case adds or removes a line.
        self.assert_faults(self.source_map, cases)

    def test_misplaced_names_fail(self):
        """A name in a row that does not sit in the files that row names, in either map, and a
        word found only inside a string, fail on their lines."""
        update_map, base_map = "update/src/README.md", "base/README.md"
        signed_by_nobody = "`ReadVersion`, only the version of a root no trusted key signed"
        cases = [
            # what, file, unique old text, new text, the faults' words
            ("names a move left behind in the row they left", update_map, signed_by_nobody,
             signed_by_nobody + "; `CountSignatures`, the distinct keys of a role that signed, "
             "each checked by `VerifyEd25519` in `crypto.cpp`",
             ["`CountSignatures` is in none of the files its row names",
              "`VerifyEd25519` is in none of the files its row names"]),
            ("a name of another file's row", update_map,
             "`RemoveLeftOvers`, the spools of killed runs",
             "`RemoveLeftOvers`, the spools of killed runs; `CheckPlainBudget`, the budget's check",
             ["`CheckPlainBudget` is in none of the files its row names"]),
            ("a scoped name its row's files do not use", update_map,
             "`base::ParseUtcTime`); `ReadVersion`",
             "`base::ParseUtcTime`, `trust::MeetsThreshold`); `ReadVersion`",
             ["`trust::MeetsThreshold` is in none of the files its row names"]),
            ("a word only inside a string", update_map, "| the record as Prometheus metrics,",
             "| the record as Prometheus metrics (each a `gauge`),",
             ["`gauge`: no such file, test, build name or symbol",
              "`gauge` is in the code of none of its row's files"]),
            ("a system name its row's files do not use", update_map,
             "`ComponentVersion` and the version text",
             "`ComponentVersion` (`O_NOFOLLOW`) and the version text",
             ["`O_NOFOLLOW` is in the code of none of its row's files"]),
            ("a name of another row in the base map", base_map, "(`base::ParseUtcTime`,",
             "(`only_one_instance`, `base::ParseUtcTime`,",
             ["`only_one_instance` is in none of the files its row names"]),
        ]
        self.assert_faults(self.source_map, cases)

    def test_renamed_symbol_fails(self):
        """A function renamed in the code, its map left as it was."""
        transport = self.tree / "update" / "src" / "transport"
        kept = {}
        try:
            for name in ("tls_downloader.h", "tls_downloader.cpp"):
                path = transport / name
                kept[path] = path.read_text()
                path.write_text(kept[path].replace("VerifyOCSP", "CheckStapledAnswer"))
            result = self.source_map()
        finally:
            for path, text in kept.items():
                path.write_text(text)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("`TLSDownloader::VerifyOCSP`: no such file", result.stdout)
        self.assertIn("`VerifyOCSP`: no such file", result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
