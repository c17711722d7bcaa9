#include "trust/refresh.h"

#include "trust/envelope.h"

namespace update::trust {

void Refresh(std::string_view envelope_bytes, const Digest& nonce, int64_t host_now,
             TrustedSet& set, std::error_code& ec) {
  ec.clear();
  Envelope envelope;
  ReadEnvelope(envelope_bytes, 2, envelope, ec);
  if (ec) return;
  const auto& docs = envelope.documents;
  // Each document's role is its place: the roots, then the release, then the response.
  const size_t roots = docs.size() - 2;
  for (size_t i = 0; i < roots; ++i) {
    set.UpdateRoot(docs[i], ec);
    if (ec) return;
  }
  set.CheckRootExpiry(host_now, ec);
  if (ec) return;
  set.UpdateRelease(docs[roots], host_now, ec);
  if (ec) return;
  set.UpdateResponse(docs[roots + 1], nonce, host_now, ec);
}

}  // namespace update::trust
