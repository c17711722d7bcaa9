// The one reader of JSON that a peer or a file gives the program: signed documents, the trust
// state, the status record, the SaaS application list. Strict, so that two readers cannot take
// one text two ways: one JSON value, white space around it and nothing else (no byte-order
// mark, no NUL byte anywhere), at most kMaxJsonDepth objects and arrays open at once, and for a
// document read whole no member name twice in one object. Iterative: the parse keeps its nesting
// on the heap, where the bound holds it, never on the thread's stack.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "trust/json.h"

namespace update::trust {

inline constexpr unsigned kMaxJsonDepth = 64;

struct JsonRules {
  bool utf8 = true;          // strings must be valid UTF-8
  bool unique_names = true;  // no member name twice in one object
};

// Reads `text` into `doc`. Returns why it is no strict JSON ("nested deeper than 64 levels at
// byte 65", "a NUL byte at byte 3", ...), or the empty text when `doc` holds its value.
std::string ReadJson(std::string_view text, rapidjson::Document& doc, JsonRules rules = {});

// The same rules over a file, from its current position to its end, read through one buffer and
// built into nothing (names are not checked for repeats: that would hold them all). A read error
// is named as such.
std::string CheckJsonFile(std::FILE* in, JsonRules rules);

// Text of a peer or a file as a log line quotes it: whole, with every control byte (NUL
// included), DEL, the quotation mark and the backslash written as \xNN, so that the quoted
// text ends where its quotation marks say and no byte of it is lost.
std::string Escaped(std::string_view text);

}  // namespace update::trust
