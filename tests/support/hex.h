// Bytes as lower-case hexadecimal text, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

std::string Hex(const void* data, std::size_t size);
std::string Hex(const std::string& bytes);
// Pairs of hex digits as bytes (a trailing odd digit is ignored).
std::string Unhex(const std::string& hex);
std::vector<std::uint8_t> UnhexBytes(const std::string& hex);

// The rows of a table of known answers in a data file, one a line, fields apart by white space;
// a field in hex stands for its bytes, "-" for an empty one (Field).
std::vector<std::vector<std::string>> TableRows(const std::string& text);
std::string UnhexField(const std::string& field);

}  // namespace test_support
