/*
 * Converts bytes to lower-case hex text and back, and splits a text table of known answers into
 * whitespace-separated fields.
 */
#include "support/hex.h"

#include <sstream>

namespace test_support {

std::string Hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: the byte 0xa5 gives 'a' then '5'.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string Hex(const std::string& bytes) { return Hex(bytes.data(), bytes.size()); }

std::string Unhex(const std::string& hex) {
  std::string out;
  // The test i + 1 < size stops before a lone last digit, so "abc" decodes to the single byte
  // 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::vector<std::uint8_t> UnhexBytes(const std::string& hex) {
  const std::string bytes = Unhex(hex);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::vector<std::string>> TableRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string field; fields >> field;) row.push_back(field);
    // Lines with no fields, such as blank ones, add no row.
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// An empty field cannot be written between spaces, so "-" marks one.
std::string UnhexField(const std::string& field) { return field == "-" ? std::string() : Unhex(field); }

}  // namespace test_support
