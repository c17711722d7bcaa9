// What the verifier keeps between runs: the newest trusted root, the highest release version
// accepted and the time of the last signed response accepted, and the JSON text that holds them.
// The file that text lives in is read and written by exchange/trust_state.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trust/envelope.h"

namespace update::trust {

struct TrustState {
  bool has_root = false;
  SignedDocument root;
  uint32_t release_version = 0;
  int64_t response_time = 0;
};

// The longest text a state may have: the root's envelope in hex, and room for the rest.
inline constexpr size_t kMaxStateSize = Envelope::kMaxSize * 2 + 4096;

// The state as its file holds it: {"root": the root's envelope in hex, "release_version",
// "response_time": a UTC time}.
std::string StateText(const TrustState& state);
// The state that `text` holds, read by the strict reader; false when it holds no state this
// program wrote, with a line when the strict reader refused it ("Refused trust state: WHY").
bool ParseState(std::string_view text, TrustState& out);

}  // namespace update::trust
