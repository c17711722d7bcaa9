#!/usr/bin/env python3
"""Fails when a handle of a C library is owned otherwise than through base::CPtr.

The project owns such handles one way: base/src/c_ptr.h (base::CPtr, whose deleter the release
function fixes, and base::CPtrIn for a handle released in its context) and the aliases made of
them (update/src/ssl_ptr.h for OpenSSL, base::FilePtr, gss::Name, ...). So outside c_ptr.h no
std::unique_ptr names a deleter of its own (a struct, a lambda, decltype(&X_free)), and no
std::shared_ptr is made with one. A release function that takes more than the handle is
adapted by a plain function given to base::CPtr (gss.h's Released), not by a deleter type.

Comments and string literals are not code here. The check first checks itself: on a table of
cases, and on a copy of the tree with the first base::CPtr it finds written back as the
unique_ptr with a hand-written deleter it replaced, which it must refuse.

Usage: c_handles_test.py SOURCE_DIR
"""
import pathlib
import re
import shutil
import sys
import tempfile

from include_order_test import checked_files as code_files
from source_map_test import code_of

# The folders of code are include_order_test's; included tables (.inc) are code too.
SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc"}
# The one place where a deleter is written.
OWNER = pathlib.PurePosixPath("base/src/c_ptr.h")

SMART = re.compile(r"\b(unique_ptr|shared_ptr)\s*<")
OPEN, CLOSE = "<([{", ">)]}"
PARAMETER = re.compile(r"^(?:const\s+)?[\w:<>, ]+?(?:\s*[&*]+\s*|\s+)\w+$")


def top_level_args(code: str, start: int, closer: str):
    """(arguments, end) of the list that opens just before `start` and ends at `closer`, split
    at the commas of its own level; None when it does not end."""
    depth = 0
    args, begin = [], start
    for index in range(start, len(code)):
        char = code[index]
        if depth == 0 and char == closer:
            args.append(code[begin:index].strip())
            return args, index + 1
        if depth == 0 and char == ",":
            args.append(code[begin:index].strip())
            begin = index + 1
        elif char in OPEN:
            depth += 1
        elif char in CLOSE:
            # `->` and `>>` in a template argument are rare enough to take as written.
            depth -= 1
            if depth < 0:
                return None
    return None


def deleters(text: str):
    """(line, what) of each smart pointer of the text given a deleter of its own."""
    code = code_of(text)
    for match in SMART.finditer(code):
        kind = match.group(1)
        listed = top_level_args(code, match.end(), ">")
        if listed is None:
            continue
        args, end = listed
        line = code.count("\n", 0, match.start()) + 1
        if kind == "unique_ptr":
            if len(args) > 1:
                yield line, f"std::unique_ptr with the deleter {' '.join(args[1].split())}"
            continue
        # shared_ptr<T>(p, d) or shared_ptr<T> name(p, d) / name{p, d}
        made = re.compile(r"\s*(?:[A-Za-z_]\w*\s*)?([({])").match(code, end)
        if made is None:
            continue
        closer = ")" if made.group(1) == "(" else "}"
        called = top_level_args(code, made.end(), closer)
        if called is None or len(called[0]) < 2:
            continue
        # A function that returns a shared_ptr declares parameters (`const Log& log`).
        if not all(PARAMETER.match(arg) and not arg.startswith("new ") for arg in called[0]):
            yield line, "std::shared_ptr made with a deleter"


def checked_files(root: pathlib.Path):
    return code_files(root, SUFFIXES)


def faults_of(root: pathlib.Path):
    for path in checked_files(root):
        rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        if rel == OWNER:
            continue
        for line, what in deleters(path.read_text(errors="replace")):
            yield f"{rel}:{line}: {what}; own the handle with base::CPtr (base/src/c_ptr.h)"


SELF_CASES = [
    # (file, text, refused)
    ("update/src/a.cpp", "struct PkeyFree {\n  void operator()(EVP_PKEY* k) const;\n};\n"
     "using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;\n", True),
    ("update/src/b.h", "  std::unique_ptr<EVP_MD_CTX,\n                  decltype(&EVP_MD_CTX_free)>"
     " md_{nullptr, EVP_MD_CTX_free};\n", True),
    ("tests/c.cpp", "auto p = std::unique_ptr<FILE, void (*)(FILE*)>(f, [](FILE* f) {});\n", True),
    ("bench/d.cpp", "std::shared_ptr<BIO> bio(BIO_new(m), BIO_free);\n", True),
    ("fuzz/e.cpp", "auto s = std::shared_ptr<SSL>{SSL_new(c), SSL_free};\n", True),
    # Not deleters: a comma inside the owned type, a plain owner, a comment, a string.
    ("update/src/f.h", "std::unique_ptr<std::map<int, std::string>> table;\n"
     "std::unique_ptr<char[]> buffer(new char[n]);\n"
     "std::shared_ptr<Job> job = std::make_shared<Job>(a, b);\n"
     "std::shared_ptr<Job> other(job);\n"
     "std::shared_ptr<Component> Fresh(const Case& c, std::shared_ptr<Log> log) {\n", False),
    ("base/src/g.cpp", "// was std::unique_ptr<DIR, DirCloser>\n"
     "const char* text = \"std::unique_ptr<DIR, DirCloser>\";\n"
     "/* std::shared_ptr<X>(p, f) */\nbase::CPtr<DIR, closedir> dir(opendir(\".\"));\n", False),
]


def put_back(source: pathlib.Path):
    """(name, text) of the first file of the tree that owns a handle through base::CPtr, that
    owner written back as the unique_ptr with a hand-written deleter it replaced."""
    alias = re.compile(r"base::CPtr<([^<>,]+),\s*([A-Za-z_][\w:]*)>")
    for path in checked_files(source):
        rel = pathlib.PurePosixPath(path.relative_to(source).as_posix())
        if rel == OWNER:
            continue
        text = path.read_text(errors="replace")
        match = alias.search(code_of(text))
        if match:
            old = f"std::unique_ptr<{match.group(1)}, decltype(&{match.group(2)})>"
            return str(rel), text[:match.start()] + old + text[match.end():]
    return None


def self_check(source: pathlib.Path) -> list:
    faults = []
    for name, text, refused in SELF_CASES:
        found = list(deleters(text))
        if bool(found) != refused:
            faults.append(f"self-check: {name} {'passed' if not found else 'refused: ' + str(found)}")
    broken = put_back(source)
    if broken is None:
        return faults + ["self-check: no file of the tree owns a handle through base::CPtr"]
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for path in checked_files(source):
            copy = root / path.relative_to(source)
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, copy)
        whole = [f for f in faults_of(root)]
        (root / broken[0]).write_text(broken[1])
        refused = [f for f in faults_of(root) if f.startswith(broken[0] + ":")]
        if not refused:
            faults.append(f"self-check: {broken[0]} with its deleter put back passed")
        if len([f for f in faults_of(root)]) != len(whole) + len(refused):
            faults.append(f"self-check: putting a deleter back in {broken[0]} changed other files")
    return faults


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    faults = self_check(root) + list(faults_of(root))
    for fault in faults:
        print(fault)
    print(f"{len(faults)} fault(s)" if faults else "every C handle is owned through base::CPtr")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
