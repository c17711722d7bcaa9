// Small text helpers: printf-style formatting into texts, and splitting at a delimiter.
#pragma once

#include <stdarg.h>

#include <iterator>
#include <sstream>
#include <string>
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

}  // namespace base
