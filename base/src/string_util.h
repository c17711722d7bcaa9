// Small text helpers: printf-style formatting into texts, splitting at a delimiter, and reading
// protocol text (names whose case does not count, values with white space around them).
#pragma once

#include <stdarg.h>

#include <cstddef>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Appends nothing when the result would need more than 32 MiB.
void StringAppendV(std::string* dst, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Every piece between delimiters, empty ones included; a delimiter at the very end adds no
// empty last piece and an empty text gives none.
template <typename Out>
void split(const std::string& text, char delim, Out result) {
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, delim)) *result++ = piece;
}

std::vector<std::string> split(const std::string& text, char delim);

// The value of one hexadecimal digit, of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// `c` in lower case when it is an ASCII capital letter, as it is otherwise: the case that
// protocol names ignore, the same under any locale.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same but for the case of ASCII letters (AsciiLower).
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// `text` without the spaces and tabs around it, as a header line's name and value are read.
inline std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

}  // namespace base
