// How a message's text is written into a log line. Messages carry what peers sent (reply
// headers and excerpts, descriptions, server lists), and whoever reads the log reads it in a
// terminal or a viewer: the text must stay on its line and reach them as plain text.
#pragma once

#include <stddef.h>

#include <string>

namespace base {

// Appends `len` bytes of `text` to `out`. Printable ASCII and valid UTF-8 stay as they are;
// line break, carriage return and tab become \n, \r and \t, a backslash becomes \\ (so that
// each escape in the log stands for exactly the byte it names), and every other byte that is
// not part of a valid, allowed UTF-8 sequence becomes \xNN. Not allowed, so escaped byte by
// byte: the C0 and C1 controls and DEL (terminals act on them, some on C1 as on ESC), overlong
// forms, surrogates and anything past U+10FFFF, the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069), which make a line read in another order than
// it was written, and the line and paragraph separators U+2028 and U+2029, which viewers break
// lines at.
void AppendLogText(std::string& out, const char* text, size_t len);

}  // namespace base
