// The envelope: the signed documents a response carries in its signature object, each its exact
// payload bytes and the signatures over them, in a length-prefixed binary layout (docs/signing.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "trust/crypto.h"

namespace update::trust {

struct Signature {
  KeyID key_id{};
  SignatureBytes bytes{};
};

struct SignedDocument {
  std::string payload;
  std::vector<Signature> signatures;
};

struct Envelope {
  static constexpr char kMagic[4] = {'V', 'S', 'E', '1'};
  static constexpr uint32_t kMaxDocuments = 18;
  static constexpr uint32_t kMaxPayload = 65536;
  static constexpr uint32_t kMaxSignatures = 16;
  static constexpr size_t kMaxSize = size_t{2} << 20;

  std::vector<SignedDocument> documents;
};

// Reads an envelope of `min_documents` to kMaxDocuments documents; anything short, long, over a
// bound or left over fails with bad_envelope and one line that says where.
void ReadEnvelope(std::string_view bytes, uint32_t min_documents, Envelope& out,
                  std::error_code& ec);
std::string WriteEnvelope(const Envelope& envelope);

}  // namespace update::trust
