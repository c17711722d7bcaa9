// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <stddef.h>

#include <string>

namespace base64 {

std::string Encode(const unsigned char* data, size_t len);
std::string Encode(const std::string& data);

// The decoded bytes, or an empty string when the text is refused: a length that is not a
// multiple of 4, or any character outside the alphabet and "=". Padding is accepted anywhere.
std::string Decode(const char* text, size_t len);
std::string Decode(const std::string& text);

}  // namespace base64
