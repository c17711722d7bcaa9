/*
 * Implements the hashing and encoding helpers of crypto.h with OpenSSL's EVP digest and plain byte
 * loops. Sha256 serves KeyIDOf, Pae builds the exact bytes a signature covers, and ShortID reuses
 * ToHex; no call keeps state between calls.
 */
#include "trust/crypto.h"

#include <openssl/evp.h>

namespace update::trust {

namespace {

// Only lowercase digits count, so 'A' gives -1 and FromHex refuses uppercase hex.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Digest Sha256(const void* data, size_t size) {
  Digest out{};
  unsigned int length = 0;
  // EVP_Digest fails only without memory; a zero digest then matches nothing that was signed.
  if (EVP_Digest(data, size, out.data(), &length, EVP_sha256(), nullptr) != 1) out.fill(0);
  return out;
}

KeyID KeyIDOf(const PublicKey& key) { return Sha256(key.data(), key.size()); }

std::string Pae(std::string_view payload) {
  std::string out;
  const std::string type_length = std::to_string(kPayloadType.size());
  const std::string payload_length = std::to_string(payload.size());
  // Reserves the exact length: "DSSEv1 " is 7 bytes and each of the three separators 1; a 2-byte
  // payload "{}" under the 36-byte type ends as "DSSEv1 36 <type> 2 {}".
  out.reserve(7 + type_length.size() + 1 + kPayloadType.size() + 1 + payload_length.size() + 1 +
              payload.size());
  out += "DSSEv1 ";
  out += type_length;
  out += ' ';
  out += kPayloadType;
  out += ' ';
  out += payload_length;
  out += ' ';
  out += payload;
  return out;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0xA7 becomes "a7".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

bool FromHex(std::string_view text, uint8_t* out, size_t size) {
  // Length is checked before any byte is written, but a bad digit found later leaves `out` partly
  // written.
  if (text.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// The first 4 bytes give the 8 hex digits.
std::string ShortID(const KeyID& id) { return ToHex(id.data(), 4); }

}  // namespace update::trust
