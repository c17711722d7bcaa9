// One pass over a SaaS application list file in fixed memory: whether it is one JSON document,
// where the parse stopped, and what its "metaInfo" object says. The file is read through one
// buffer and never built into a document, so a list of any size costs the same; what the parse
// itself must hold (the string being read and one entry per open object or array) is bounded.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace base::icdb {

// A real list nests a few levels and holds strings of some hundred bytes. A string longer than
// kMaxStringSize bytes between its quotes (as written, escapes counted as written), or more than
// kMaxDepth objects and arrays open at once, ends the parse as an error: the list is refused
// rather than held. Within both the parse holds at most about 5 MiB (the string, 8 bytes
// per open level, and the room its stack grows by).
constexpr size_t kMaxStringSize = 1024 * 1024;
constexpr size_t kMaxDepth = 256 * 1024;

struct ScanResult {
  bool read = false;           // every byte up to where the parse stopped could be read
  bool within_bounds = true;   // false when a bound above ended the parse
  bool one_document = false;   // the parse reported no error
  uint64_t error_offset = 0;   // where the parse stopped with an error; 0 without one

  // What the list's "metaInfo" holds, filled only when asked for and the list is one document:
  // `has_meta_info` when the root is an object whose first member named "metaInfo" is an object.
  bool has_meta_info = false;
  int32_t major = 0;
  int32_t minor = 0;
  std::string release_date;
  int32_t format = 0;
};

// Parses the file from its current position to its end or its first NUL byte, the grammar of
// RapidJSON's default flags (no comments, no trailing commas, strings not checked as UTF-8).
ScanResult Scan(FILE* in, bool want_meta_info);

}  // namespace base::icdb
