// A trust state of a root with one signature, a release version and a response time, for the
// tests of its text and of its file. Header only.
#pragma once

#include "trust/state.h"

namespace test_support {

inline update::trust::TrustState SampleTrustState() {
  update::trust::TrustState state;
  state.has_root = true;
  state.root.payload = R"({"type":"root","version":7})";
  update::trust::Signature sig;
  sig.key_id.fill(0x42);
  sig.bytes.fill(0x17);
  state.root.signatures.push_back(sig);
  state.release_version = 12;
  state.response_time = 1797000000;
  return state;
}

}  // namespace test_support
