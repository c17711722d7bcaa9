// The top-down refresh of one response's envelope: each document handed to the trusted set in
// the order of its place, the roots, the root's expiry, the release, the response, each only
// after the one before has passed.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "trust/crypto.h"
#include "trust/trusted_set.h"

namespace update::trust {

// Reads `envelope` (2 documents or more: the roots, then the release, then the response) and
// updates the started `set` with them for the request of `nonce`; the first refusal ends it.
void Refresh(std::string_view envelope, const Digest& nonce, int64_t host_now, TrustedSet& set,
             std::error_code& ec);

}  // namespace update::trust
