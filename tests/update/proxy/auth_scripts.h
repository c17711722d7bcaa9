// The scripted peer as a proxy that asks for authentication: its replies, an NTLM challenge
// message, and what the client sent in its Proxy-Authorization lines.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "peer.h"

namespace test {

// An NTLM challenge (type 2) message of domain CORP, computer PROXY, server challenge 01..08,
// made with Python's struct, as MS-NLMP 2.2.1.2 lays it out:
//   name = "CORP".encode("utf-16-le")
//   info = AV pairs (2, "CORP"), (1, "PROXY") in UTF-16LE, (7, 8 zero bytes), then (0, b"")
//   flags = 0xe28a8205 (Unicode, request target, NTLM, always sign, domain, extended session
//           security, target info, version, 128, key exchange, 56)
//   b"NTLMSSP\0" + pack("<I", 2) + pack("<HHI", 8, 8, 56) + pack("<I", flags) + bytes(1..8)
//   + 8 zero bytes + pack("<HHI", 42, 42, 64) + bytes([6, 2, 0, 0, 0, 0, 0, 15]) + name + info
inline const char kNtlmChallenge[] =
    "TlRMTVNTUAACAAAACAAIADgAAAAFgoniAQIDBAUGBwgAAAAAAAAAACoAKgBAAAAABgIAAAAAAA9DAE8AUgBQAAIACABD"
    "AE8AUgBQAAEACgBQAFIATwBYAFkABwAIAAAAAAAAAAAAAAAAAA==";

// SPNEGO's answer to an initial token that offers NTLMSSP (RFC 4178, 4.2.2), made with Python as
// DER by hand: NegTokenResp [1] SEQUENCE { negState [0] ENUMERATED accept-incomplete (1),
// supportedMech [1] OID 1.3.6.1.4.1.311.2.2.10, responseToken [2] OCTET STRING } around the
// challenge laid out as above with flags 0xe28a8215 (signing added, which SPNEGO asks for).
inline const char kSpnegoChallenge[] =
    "oYGEMIGBoAMKAQGhDAYKKwYBBAGCNwICCqJsBGpOVExNU1NQAAIAAAAIAAgAOAAAABWCiuIBAgMEBQYHCAAAAAAAAAAAKgAq"
    "AEAAAAAGAgAAAAAAD0MATwBSAFAAAgAIAEMATwBSAFAAAQAKAFAAUgBPAFgAWQAHAAgAAAAAAAAAAAAAAAAA";

// The peer reads one request.
inline std::string ReadRequest() { return "[\"read_until\",\"0d0a0d0a\"],"; }

// The peer sends `text`.
inline std::string Send(const std::string& text) { return "[\"send\",\"" + Hex(text) + "\"],"; }

// A 407 with these header lines (each ending in CRLF), and an empty body of its stated length
// unless `lines` says otherwise.
inline std::string Refusal(const std::string& lines, const std::string& body = "") {
  return "HTTP/1.1 407 Proxy Authentication Required\r\n" + lines +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string Granted(const std::string& lines = "") {
  return "HTTP/1.1 200 Connection established\r\n" + lines + "\r\n";
}

// A script of these steps (each ending in a comma), then `last` (no comma).
inline std::string Steps(const std::string& steps, const std::string& last = "[\"echo\"]") {
  return "[" + steps + last + "]";
}

inline std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The values of the Proxy-Authorization lines of every request in `hex` (what the peer
// received), in order.
inline std::vector<std::string> Authorizations(const std::string& hex) {
  const std::string text = Unhex(hex);
  const std::string name = "\r\nProxy-Authorization: ";
  std::vector<std::string> values;
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const std::size_t begin = at + name.size();
    values.push_back(text.substr(begin, text.find("\r\n", begin) - begin));
  }
  return values;
}

// The bytes of a Base64 text (OpenSSL's decoder, padding taken off).
inline std::string FromBase64(const std::string& text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "(not Base64)";
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  bytes.resize(size);
  return bytes;
}

}  // namespace test
