// The proxy user name and password handed to the handshakes that authenticate (HTTP CONNECT
// and SOCKS5), and what HTTP Basic authentication makes of them. Made for one connection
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

// The Base64 form of BasicPlain: the token a Proxy-Authorization header carries.
inline Secret BasicToken(std::string_view user, std::string_view password) {
  return Base64(BasicPlain(user, password).view());
}

}  // namespace update::proxy
