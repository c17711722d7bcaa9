// What a logged text shows of a proxy credential's token, as the tests look for it: in any letter
// case, as it stands or cut into pieces.
#pragma once

#include <cctype>
#include <string>

#include "proxy/redact_filter.h"

namespace test {

// Lower case, and without what is neither a letter nor a digit when `letters_only`.
inline std::string Folded(const std::string& text, bool letters_only) {
  std::string out;
  for (const char c : text) {
    if (letters_only && !std::isalnum(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

inline std::string Lower(const std::string& text) { return Folded(text, false); }

// How the log writer shows a message with line breaks: each one escaped, all on one line, and a
// line break at its end dropped (the writer's own ends the line).
inline std::string Escaped(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::string shown;
  for (const char c : text) shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  return shown;
}

// The first run of kMinFragment characters of token that text shows in any letter case, also
// when cut into pieces by anything that is not a letter or digit; or empty.
inline std::string FragmentShown(const std::string& text, const std::string& token) {
  const std::size_t fragment = update::proxy::kMinFragment;
  for (const bool letters_only : {false, true}) {
    const std::string folded = Folded(text, letters_only);
    const std::string wanted = Folded(token, letters_only);
    for (std::size_t at = 0; at + fragment <= wanted.size(); ++at) {
      const std::string piece = wanted.substr(at, fragment);
      if (folded.find(piece) != std::string::npos) return piece;
    }
  }
  return "";
}

}  // namespace test
