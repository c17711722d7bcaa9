// The JSON text of each signed document, written as docs/signing.md lays it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trust/metadata.h"

namespace update::signer {

struct RoleKeys {
  std::vector<trust::PublicKey> keys;
  uint32_t threshold = 1;
};

std::string RootText(uint32_t version, int64_t expires, const RoleKeys& root,
                     const RoleKeys& release, const RoleKeys& response);
std::string ReleaseText(uint32_t version, int64_t expires,
                        const std::vector<trust::Entry>& objects);
std::string ResponseText(uint32_t version, int64_t expires, const trust::Digest& nonce,
                         int64_t time, uint32_t release_version, uint64_t objects_length,
                         const std::vector<trust::Entry>& objects);

}  // namespace update::signer
