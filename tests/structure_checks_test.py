#!/usr/bin/env python3
"""The checks of one spelling and one library for each thing fail on a broken copy of the tree,
and pass on a whole one.

format_spelling_test.py refuses a member of the wire format spelt through `Package` or `Object`;
library_sources_test.py refuses a library's source compiled into a second target and a benchmark
built on a test folder's file. As the maps' checks are (map_checks_test.py), each is run on a copy
of the tracked files with one kind of fault put back, and must fail naming each one.

Usage: structure_checks_test.py SOURCE_DIR BINARY_DIR
"""
import pathlib
import sys
import unittest

from map_checks_test import BrokenCopy

BINARY = pathlib.Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else None


class StructureChecks(BrokenCopy):
    def spelling(self):
        return self.run_check("format_spelling_test.py")

    def libraries(self):
        return self.run_check("library_sources_test.py", str(BINARY))

    def test_whole_copy_passes_both(self):
        for result in (self.spelling(), self.libraries()):
            self.assertEqual(result.returncode, 0, result.stdout)

    def test_old_spellings_fail(self):
        self.assert_faults(self.spelling, [
            ("a package constant in the program", "update/src/kzo/package_reader.cpp",
             "PackageFormat::kHeaderSize", "Package::kHeaderSize",
             "`Package::kHeaderSize` is `PackageFormat::kHeaderSize`"),
            ("an object's check in a test", "tests/update/kzo/object_test.cpp",
             "ObjectFormat::SetHeader", "kzo::Object::SetHeader",
             "`Object::SetHeader` is `ObjectFormat::SetHeader`"),
            ("an object bound in the fuzz target", "fuzz/kzo/fuzz_package.cpp",
             "ObjectFormat::kMaxDataSize", "Object::kMaxDataSize",
             "`Object::kMaxDataSize` is `ObjectFormat::kMaxDataSize`"),
            ("a package constant in the map", "update/src/README.md",
             "`PackageFormat::kHeaderSize`", "`Package::kHeaderSize`",
             "`Package::kHeaderSize` is `PackageFormat::kHeaderSize`"),
            ("the format inherited again", "update/src/kzo/object.h", "class Object {",
             "class Object : public ObjectFormat {", "Object derives from ObjectFormat"),
        ])

    def test_second_homes_fail(self):
        self.assert_faults(self.libraries, [
            ("the program's library globbing the protocol's sources again",
             "update/CMakeLists.txt", '"/src/(kzo|trust)/"', '"/src/trust/"',
             "update/src/kzo/object.cpp: compiled into the libraries kzo_lib, update_lib"),
            ("a test compiling a source of its library", "tests/update/kzo/CMakeLists.txt",
             "SOURCES params_test.cpp",
             "SOURCES params_test.cpp ${PROJECT_SOURCE_DIR}/update/src/kzo/params.cpp",
             "update/src/kzo/params.cpp: compiled into kzo_params_test besides its library "
             "kzo_lib"),
            ("the benchmark compiling a test folder's file", "bench/kzo/CMakeLists.txt",
             "add_executable(kzo_unpack_bench unpack_bench.cpp)",
             "add_executable(kzo_unpack_bench unpack_bench.cpp\n"
             "  ${PROJECT_SOURCE_DIR}/tests/update/kzo/kzo_test_support.cpp)",
             "benchmark kzo_unpack_bench builds on tests/update/kzo/kzo_test_support.cpp, a file "
             "of a test folder"),
        ], located=False)

    def test_benchmark_linking_a_test_library_fails(self):
        self.assert_faults(self.libraries, [
            ("the benchmark linking the protocol tests' library", "bench/kzo/CMakeLists.txt",
             "test_kzo_writer benchmark::benchmark", "kzo_test_support benchmark::benchmark",
             "benchmark kzo_unpack_bench builds on tests/update/kzo/kzo_test_support.cpp "
             "(through kzo_test_support)"),
        ], located=False)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
