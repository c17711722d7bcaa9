// Where a signature is verified: each signature of a document checked with Ed25519 over the
// pre-authentication encoding of its exact payload bytes (crypto.h's Pae), counted once per key
// that a role of a root lists, and the count held against the role's threshold. The trusted set
// asks this before it parses any document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "trust/crypto.h"
#include "trust/envelope.h"
#include "trust/metadata.h"

namespace update::trust {

// Whether `signature` is `key`'s Ed25519 signature of `message` (OpenSSL 3). Any failure of the
// library (a key it will not take, memory) answers false.
bool VerifyEd25519(const PublicKey& key, const SignatureBytes& signature,
                   std::string_view message);

// The signatures of one document as the keys of one role count them.
struct SignatureCount {
  // Distinct keys that the role lists, the root holds, and whose signature is valid.
  uint32_t valid = 0;
  // The key IDs of the signatures that counted nothing (an unlisted key, a bad signature).
  std::vector<KeyID> stray;
};

// Counts the signatures of `doc` by the keys of `role`, looked up in `root`.
SignatureCount CountSignatures(const SignedDocument& doc, const Root& root, const Role& role);

// Whether `count` reaches the threshold of `role` of `root`. If not: one line, "Refused WHAT: V
// of T signatures of the AGAINST keys of root version N (not counted: key ...)", and threshold.
bool MeetsThreshold(const SignatureCount& count, const Root& root, const Role& role,
                    const std::string& what, const char* against, std::error_code& ec);
// Counts the signatures of `doc` and holds them against the threshold, as above.
bool MeetsThreshold(const SignedDocument& doc, const Root& root, const Role& role,
                    const std::string& what, const char* against, std::error_code& ec);

}  // namespace update::trust
