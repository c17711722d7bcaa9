/*
 * Encodes bytes as standard Base64 with '=' padding and decodes it back, with Value mapping each
 * character to its six-bit value. Encoding packs three bytes into a 24-bit group and emits four
 * characters. Decoding reads four characters per group and emits up to three bytes, refusing the
 * whole text on a bad length or character.
 */
#include "base64.h"

#include <stdint.h>

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;
constexpr int kPad = -2;

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return kPad;
  return kInvalid;
}

}  // namespace

std::string Encode(const unsigned char* data, size_t len) {
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += kAlphabet[(v >> 6) & 0x3f];
    out += kAlphabet[v & 0x3f];
  }
  // A one-byte tail yields two characters and "==", a two-byte tail three characters and "="; for
  // example "M" (0x4D) encodes as "TQ==".
  if (len - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += "==";
  } else if (len - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += kAlphabet[(v >> 6) & 0x3f];
    out += '=';
  }
  return out;
}

std::string Encode(const std::string& data) {
  return Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string Decode(const char* text, size_t len) {
  std::string out;
  if (len % 4 != 0 || len == 0) return out;
  out.reserve(len / 4 * 3);
  for (size_t i = 0; i < len; i += 4) {
    int v[4];
    bool pad[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = Value(text[i + k]);
      if (v[k] == kInvalid) return std::string();
      pad[k] = v[k] == kPad;
      // Padding that is the earlier character of a produced byte reads as all ones.
      if (pad[k]) v[k] = 63;
    }
    // Each '=' drops the byte whose last bits it would have supplied: in "TQ==" positions 2 and 3
    // are padding, so only (19<<2)|(16>>4) = 77, the byte "M", is kept.
    if (!pad[1]) out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    if (!pad[2]) out += static_cast<char>(((v[1] & 0x0f) << 4) | (v[2] >> 2));
    if (!pad[3]) out += static_cast<char>(((v[2] & 0x03) << 6) | v[3]);
  }
  return out;
}

std::string Decode(const std::string& text) { return Decode(text.data(), text.size()); }

}  // namespace base64
