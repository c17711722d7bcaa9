// The proxy user name and password handed to the handshakes that authenticate (HTTP CONNECT
// and SOCKS5), what HTTP Basic authentication makes of them, and the Base64 of the tokens of
// the other schemes. Made for one connection
// attempt; it never reaches a log line.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "secret.h"

namespace update::proxy {

struct Credential {
  std::string username;
  Secret password;
};

// "user:password", as Basic authentication joins them (only the first colon separates them).
inline Secret BasicPlain(std::string_view user, std::string_view password) {
  Secret plain;
  plain.Reserve(user.size() + 1 + password.size());
  plain.Append(user);
  plain.Append(":");
  plain.Append(password);
  return plain;
}

// The Base64 form of `text`.
inline Secret Base64(std::string_view text) {
  Secret encoded;
  // Four characters for every three bytes begun, and the NUL that the encoder writes after them.
  encoded.Resize((text.size() + 2) / 3 * 4 + 1);
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  encoded.Resize(length < 0 ? 0 : static_cast<std::size_t>(length));
  return encoded;
}

// The bytes of `text` in Base64 (the standard alphabet, padded to a multiple of four
// characters, nothing else); false for anything else, an empty text included.
inline bool FromBase64(std::string_view text, Secret& bytes) {
  bytes.Clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!letter || padding > 0) {
      return false;
    }
  }
  bytes.Resize(text.size() / 4 * 3);
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0 || static_cast<std::size_t>(length) < padding) {
    bytes.Clear();
    return false;
  }
  // The decoder counts the padding as zero bytes.
  bytes.Resize(static_cast<std::size_t>(length) - padding);
  return true;
}

// The Base64 form of BasicPlain: the token a Proxy-Authorization header carries.
inline Secret BasicToken(std::string_view user, std::string_view password) {
  return Base64(BasicPlain(user, password).view());
}

}  // namespace update::proxy
