#!/usr/bin/env python3
"""Fails when a map of the code (update/src/README.md, base/README.md) and the tree part ways.

Every source file under update/src and base/src has a row of its table; every row names at least
one test that ctest knows, and every name in a row's "Tests" cell is one the tree knows (a
ctest, a fuzz target, a prefix of ctests such as `kzo_`, or a path): from any file of the
program to its tests in one step, and no row that points nowhere.

Every other backticked name of the maps (each README.md under update/ and base/, and the Layout
of the top README), in any cell or section, is one the tree knows too: a file or folder, a test,
a name of the build, or a symbol of the sources as universal-ctags indexes them. A renamed
function or file leaves no stale word in "What it holds" or "Where to look".

A name in a row sits where the row says. Each backticked name of a row's "What it holds" (in
base/README.md, of its header and source cells) is, when the sources define it (a definition or
declaration as ctags indexes them), defined in one of the row's own files, or in a file the row
names with a backticked path: that is how a row points to another file (`proxy/redact.h`, or
`signatures.h` from the row's own folder; looked for from the row's folder, then from update/src,
the tree and base/src, then by the tail of its path). A name written with its scope
(`own_files::ReadStateFile`, `base::WriteFileAtomic`) may sit elsewhere when the row's own files
use it, its scope saying where it lives. A name the sources do not define (`O_NOFOLLOW`,
`std::error_code`) is in the code of the row's own files. Tests, fuzz targets, the build's names,
files' stems and prefixes are no symbols. Code is a source without its comments and without the
texts of its string and character literals: a word found only in a log line or in a metric's text
is no name, here or in the check above.

Usage: source_map_test.py SOURCE_DIR BINARY_DIR
"""
import fnmatch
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


def update_folder_of(line: str, folder):
    """The folder of update/src/README.md whose section a line opens or lies in ("" the top
    folder, None outside the tables' sections)."""
    m = HEADING.match(line)
    if m:
        return m.group(1) or ""
    return None if line.startswith("## ") else folder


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

    mapped = set()
    for number, folder, cells in table_rows(readme, update_folder_of):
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


# The folders whose sources hold what the maps may name (schema/: the configuration's keys).
INDEXED = ("update", "base", "tests", "bench", "fuzz", "schema")
SOURCE_SUFFIXES = (".h", ".c", ".cpp", ".proto")
BUILD_FILES = ("CMakeLists.txt", ".cmake")

# The naming scheme's own example of a source file and its test: shaped as names, naming nothing.
NOT_NAMES = {"update/src/X/foo.cpp", "tests/update/X/foo_test.cpp", "foo_<aspect>_test.cpp",
             "X_foo_test"}

# What counts as a name. An identifier, maybe scoped (`kzo::Package::Unpack`, `endpoint::`), or a
# program's name with a hyphen (`update-sign`); or a path: with a slash (`kzo/`, `../signer/`) or
# a file name with its extension (`spool.cpp`, `attributes.*`). `<word>` stands for any part
# (`update_e2e_<topic>`). Anything else is text, not a name: a command (`ctest -R`), an option
# (`-f`), an absolute path or value (`/tmp/.velkarin`), an extension (`.cpp`), `#include`.
PLACEHOLDER = re.compile(r"<[a-z]+>")
IDENTIFIER = re.compile(r"[A-Za-z_~][\w-]*(?:::[A-Za-z_~]\w*)*(?:::)?")
PATH = re.compile(r"(?:\.\./)*[\w*+-][\w.*+-]*(?:/[\w.*+-]+)*/?")
FILE_NAME = re.compile(r".*\.(?:[a-z]+|\*)")
# What is not code in a source: comments, and the texts of string and character literals (raw
# ones too), matched in one pass so that a "//" inside a string is no comment. A quote right after
# a digit is a digit separator (1'000), not a character literal.
NOT_CODE = re.compile(r"//[^\n]*|/\*.*?\*/"
                      r'|\b(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(.*?\)\1"'
                      r'|(?:\b(?:u8|u|U|L))?"(?:\\.|[^"\\\n])*"'
                      r"|(?:\b(?:u8|u|U|L)|(?<!\w))'(?:\\.|[^'\\\n])*'", re.S)
WORD = re.compile(r"[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*")


def code_of(text: str) -> str:
    """The source with its comments and literals blanked, its line breaks kept: a line's number
    still holds."""
    return NOT_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def code_words(text: str) -> set:
    """The words of a source's code: no word of a comment or of a literal's text."""
    return set(WORD.findall(NOT_CODE.sub(" ", text)))


def bare(text: str) -> str:
    """A backticked name without what only dresses it."""
    name = re.sub(r"\(\)$", "", text)       # a call: `http_category()`
    name = re.sub(r"<[A-Z]\w*>$", "", name)  # a template's arguments: `FeatureImpl<T>`
    if name.endswith(("_...", "_*")):        # a prefix: `VLK_...`, `wdxr_*`
        name = name.rstrip(".*")
    return name


def tree_files(source: pathlib.Path) -> list:
    """Every file of the tree, relative, leaving out hidden folders and build folders in it."""
    found = []
    for top in source.iterdir():
        if top.name.startswith(".") or (top / "CMakeCache.txt").exists():
            continue
        if top.is_file():
            found.append(top.name)
            continue
        for path in top.rglob("*"):
            rel = path.relative_to(source)
            if path.is_file() and not any(p.startswith(".") for p in rel.parts):
                found.append(rel.as_posix())
    return found


class Symbols:
    """What a map may name besides its tests: the tree's files and folders (by any tail of
    their path), the build's names (targets, variables, generated files: the words of the CMake
    files), the symbols universal-ctags finds in the sources, by name or by scope, and the
    platform's names (`O_NOFOLLOW`, `std::error_code`, `nn_send`) where the sources' code, its
    comments left out, uses them."""

    def __init__(self, source: pathlib.Path, names: Names):
        self.names = names
        files = tree_files(source)
        self.paths = set()
        for rel in files:
            parts = rel.split("/")
            for i in range(len(parts)):
                self.paths.add("/".join(parts[i:]))
                self.paths.update("/".join(parts[j:i]) + "/" for j in range(i))
        self.stems = {rel.rsplit("/", 1)[-1].split(".")[0] for rel in files}
        self.files = set(files)
        self.build_words, self.code_words, self.words_of = set(), set(), {}
        for rel in files:
            if rel.endswith(BUILD_FILES):
                text = re.sub(r"#[^\n]*", "", (source / rel).read_text(errors="replace"))
                self.build_words.update(re.findall(r"[\w.+-]+", text))
            elif rel.startswith(INDEXED) and rel.endswith(SOURCE_SUFFIXES):
                self.words_of[rel] = code_words((source / rel).read_text(errors="replace"))
                self.code_words |= self.words_of[rel]
        # Declarations too (--kinds-C++=+p), so that a header-only name counts.
        try:
            tags = subprocess.run(
                ["ctags", "-R", "--languages=C++,C,Protobuf", "--kinds-C++=+p", "--kinds-C=+p",
                 "--fields=+si", "--excmd=number", "--output-format=u-ctags", "-f", "-",
                 *[d for d in INDEXED if (source / d).is_dir()]],
                cwd=source, capture_output=True, text=True, check=True).stdout
        except FileNotFoundError:
            sys.exit("ctags not found: the names of the maps are looked up with universal-ctags "
                     "(scripts/install-deps installs it)")
        self.plain, self.qualified, self.bases = set(), set(), {}
        self.tags = {}  # name: [(its scope, the file that defines or declares it)]
        for line in tags.splitlines():
            name, rel, _, *fields = line.split("\t")
            scope = next((f.split(":", 1)[1] for f in fields if re.match(
                r"(namespace|class|struct|union|enum|message):", f)), "")
            self.plain.add(name)
            self.qualified.add(f"{scope}::{name}" if scope else name)
            self.tags.setdefault(name, []).append((scope, rel))
            inherits = next((f.split(":", 1)[1] for f in fields if f.startswith("inherits:")), "")
            if inherits:
                self.bases.setdefault(name, set()).update(
                    b.strip().split("<")[0].split("::")[-1] for b in inherits.split(","))

    def symbol(self, name: str, seen=()) -> bool:
        """`Bar`, or `Foo::Bar` through its scope: a member of Foo or of a class Foo derives
        from, wherever Foo lies."""
        if "::" not in name:
            return name in self.plain
        if name in self.qualified or any(q.endswith("::" + name) for q in self.qualified):
            return True
        scope, member = name.rsplit("::", 1)
        last = scope.split("::")[-1]
        return any(self.symbol(f"{base}::{member}", seen + (last,))
                   for base in self.bases.get(last, ()) if base not in seen)

    def homes(self, name: str, seen=()) -> set:
        """The files that define or declare `Bar`, or `Foo::Bar` through its scope as `symbol`
        finds it."""
        if "::" not in name:
            return {rel for _, rel in self.tags.get(name, ())}
        scope, member = name.rsplit("::", 1)
        found = {rel for of, rel in self.tags.get(member, ())
                 if of == scope or of.endswith("::" + scope)}
        last = scope.split("::")[-1]
        for base in self.bases.get(last, ()):
            if base not in seen:
                found |= self.homes(f"{base}::{member}", seen + (last,))
        return found

    def known_name(self, name: str) -> bool:
        if name.endswith("_"):  # a prefix: `kzo_` of tests, `vlkc_` of files, `aveng_`, `VLK_`
            return self.names.is_prefix(name) or any(
                w.startswith(name) for words in (self.stems, self.plain, self.build_words)
                for w in words)
        name = name.rstrip(":")  # a namespace: `endpoint::`
        return (name in self.names.ctests or self.names.is_fuzz_target(name)
                or name in self.build_words or name in self.stems or self.symbol(name)
                or name in self.code_words)

    def known_pattern(self, name: str) -> bool:
        """A name with a placeholder: `update::<module>::error::Code`, `update_e2e_<topic>`."""
        rx = re.compile("(?:.*::)?" + r"\w+".join(map(re.escape, PLACEHOLDER.split(name))))
        return any(rx.fullmatch(n) for n in self.qualified | self.names.ctests)

    def known_path(self, name: str) -> bool:
        name = re.sub(r"^(\.\./)+", "", name)  # up from the map's folder: `../signer/`
        if "*" in name:
            return any(fnmatch.fnmatchcase(p, name) for p in self.paths)
        return (name in self.paths or f"{name}/" in self.paths  # a folder: `bench/fleet`
                or name in self.build_words)                   # generated: `settings.h`

    def fault(self, text: str):
        """None when the backticked text is a name the tree knows, or no name at all."""
        if text in NOT_NAMES:
            return None
        name = bare(text)
        shape = PLACEHOLDER.sub("x", name)
        if IDENTIFIER.fullmatch(shape):
            if self.known_pattern(name) if PLACEHOLDER.search(name) else self.known_name(name):
                return None
            return f"`{text}`: no such file, test, build name or symbol"
        if PATH.fullmatch(shape) and ("/" in shape or FILE_NAME.fullmatch(shape)):
            if self.known_path(PLACEHOLDER.sub("*", name)):
                return None
            return f"`{text}`: no such file or folder"
        return None


def map_texts(source: pathlib.Path):
    """(map, its text) of every map of the code: each README.md under update/ and base/, and
    the Layout of the top README."""
    for top in ("update", "base"):
        for readme in sorted((source / top).rglob("README.md")):
            yield readme.relative_to(source).as_posix(), readme.read_text()
    text = (source / "README.md").read_text()
    m = re.search(r"^## Layout\n.*?(?=^## |\Z)", text, re.S | re.M)
    if m:
        yield "README.md", "\n" * text[:m.start()].count("\n") + m.group(0)


def check_map_names(source: pathlib.Path, symbols: Symbols, faults: list) -> int:
    checked = 0
    for where, text in map_texts(source):
        text = re.sub(r"^```.*?^```", lambda m: "\n" * m.group(0).count("\n"), text,
                      flags=re.S | re.M)
        for m in TICKED.finditer(text):
            checked += 1
            fault = symbols.fault(" ".join(m.group(1).split()))
            if fault:
                faults.append(f"{where}:{text.count(chr(10), 0, m.start()) + 1}: {fault}")
    return checked


def named_files(text: str, bases: tuple, symbols: Symbols) -> set:
    """The files of the tree a row names with a backticked path: from the row's folder, then
    from the other bases the map's paths start at, then by the tail of their path."""
    found = set()
    for name in TICKED.findall(text):
        name = re.sub(r"^(\.\./)+", "", " ".join(name.split()))
        if name.endswith("/") or not PATH.fullmatch(name) or not (
                "/" in name or FILE_NAME.fullmatch(name)):
            continue
        for base in bases:
            matched = fnmatch.filter(symbols.files, base + name)
            if matched:
                found.update(matched)
                break
        else:
            found.update(fnmatch.filter(symbols.files, "*/" + name))
    return found


def misplaced(text: str, own: set, places: set, symbols: Symbols):
    """Why a backticked text of a row is not where its row says, or None."""
    name = bare(text)
    if text in NOT_NAMES or PLACEHOLDER.search(name) or not IDENTIFIER.fullmatch(name):
        return None  # no name, a pattern or a path (the files are checked as files)
    name = name.rstrip(":")
    names = symbols.names
    if name.endswith("_") or name in names.ctests or names.is_fuzz_target(name):
        return None
    homes = symbols.homes(name)
    if homes & places:
        return None
    words = set().union(*(symbols.words_of.get(rel, set()) for rel in own))
    used = name in words or name.split("::")[-1] in words
    if homes:
        if "::" in name and used:
            return None  # a use, its scope saying where it sits: `base::WriteFileAtomic`
        return (f"`{text}` is in none of the files its row names (it sits in "
                f"{', '.join(sorted(homes)[:3])})")
    if name in symbols.build_words or name in symbols.stems or used:
        return None  # a target, a file's stem, or a platform name the row's code uses
    return f"`{text}` is in the code of none of its row's files"


def check_row_places(source: pathlib.Path, symbols: Symbols, faults: list) -> int:
    """Each name in a row's middle cells sits in a file the row names (see the head)."""
    checked = 0
    src = "update/src/"
    rows = [("update/src/README.md", number, cells,
             {f"{src}{folder}/{n}" if folder else src + n for n in TICKED.findall(cells[0])},
             (f"{src}{folder}/" if folder else src, src, "", "base/src/"))
            for number, folder, cells in table_rows(source / src / "README.md", update_folder_of)]
    rows += [("base/README.md", number, cells,
              {"base/src/" + n for cell in cells[1:-1] for n in TICKED.findall(cell)
               if re.search(r"\.(h|c|cpp)$", n)}, ("base/src/", ""))
             for number, _, cells in table_rows(source / "base" / "README.md",
                                                lambda line, folder: "")]
    for where, number, cells, own, bases in rows:
        middle = " | ".join(cells[1:-1])
        places = own | named_files(middle, bases, symbols)
        for text in TICKED.findall(middle):
            checked += 1
            fault = misplaced(" ".join(text.split()), own, places, symbols)
            if fault:
                faults.append(f"{where}:{number}: {fault}")
    return checked


def main() -> int:
    source, binary = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    names = Names(source, known_ctests(binary))
    faults = []
    update_files = check_update_map(source, names, faults)
    base_files = check_base_map(source, names, faults)
    symbols = Symbols(source, names)
    ticked = check_map_names(source, symbols, faults)
    placed = check_row_places(source, symbols, faults)
    for fault in faults:
        print(fault)
    print(f"{len(faults)} fault(s)" if faults else
          f"{update_files} files of update/src and {base_files} of base/src mapped, "
          f"every row's tests known, the {ticked} backticked texts of the maps known, "
          f"the {placed} of the tables' rows where their rows say")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
