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

}  // namespace test_support
