// The primitives signed content rests on: SHA-256 (OpenSSL 3), key IDs, the pre-authentication
// encoding that names what a signature covers, and strict hex. A signature itself is verified
// in signatures.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace update::trust {

using Digest = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using KeyID = std::array<uint8_t, 32>;
using SignatureBytes = std::array<uint8_t, 64>;

// Every document is signed under this one payload type.
inline constexpr std::string_view kPayloadType = "application/vnd.velkarin.update+json";

Digest Sha256(const void* data, size_t size);
// The key ID: SHA-256 of the raw 32-byte public key.
KeyID KeyIDOf(const PublicKey& key);

// DSSE v1's pre-authentication encoding of `payload` under kPayloadType: the exact bytes a
// signature covers, so that no re-serialisation stands between what was signed and what is read.
std::string Pae(std::string_view payload);

// Lowercase hex of bytes, and its reverse; FromHex refuses anything but exactly 2*N lowercase hex
// digits.
std::string ToHex(const uint8_t* data, size_t size);
template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  return ToHex(bytes.data(), N);
}
bool FromHex(std::string_view text, uint8_t* out, size_t size);
template <size_t N>
bool FromHex(std::string_view text, std::array<uint8_t, N>& out) {
  return FromHex(text, out.data(), N);
}

// The first 8 hex digits of a key ID: enough to tell keys apart in a log line.
std::string ShortID(const KeyID& id);

}  // namespace update::trust
