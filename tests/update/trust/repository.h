// A repository of signed documents built in memory for the verifier's tests: keys per role,
// root documents (rotations included), a release and a response, each signed by whichever keys a
// test names, and the envelope that carries them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "documents.h"
#include "sign.h"
#include "trust/envelope.h"
#include "trust/metadata.h"

namespace trust_test {

using namespace update;

inline trust::PublicKey Pub(const signer::Key& key) { return signer::RawPublicKey(key); }

inline trust::SignedDocument SignWith(const std::string& payload,
                                      const std::vector<const signer::Key*>& keys) {
  trust::SignedDocument doc{payload, {}};
  for (const signer::Key* key : keys) {
    trust::Signature sig;
    if (!signer::Sign(*key, payload, sig)) std::abort();
    doc.signatures.push_back(sig);
  }
  return doc;
}

inline trust::Entry EntryOf(const std::string& id, const std::string& version,
                            const std::string& data) {
  return {id, version, data.size(), trust::Sha256(data.data(), data.size())};
}

struct Repository {
  static constexpr int64_t kDay = 86400;

  Repository() : now(static_cast<int64_t>(std::time(nullptr))) {
    for (auto* key : {&root_key, &release_key, &response_key}) *key = signer::GenerateKey();
    nonce.fill(0x5a);
    objects = {EntryOf("07002000VVEN04100", "00001000080000000100", "engine bytes"),
               EntryOf("07002000VVDB04000", "00002000050000000400", "signature bytes")};
  }

  // Root version `version` with one key per role, threshold 1, signed by its own root key.
  std::string RootText(uint32_t version, const signer::Key& root) const {
    return signer::RootText(version, now + 365 * kDay, {{Pub(root)}, 1}, {{Pub(release_key)}, 1},
                            {{Pub(response_key)}, 1});
  }
  trust::SignedDocument Root1() const { return SignWith(RootText(1, root_key), {&root_key}); }

  std::string ReleaseText() const {
    return signer::ReleaseText(release_version, now + 30 * kDay, objects);
  }
  trust::SignedDocument Release() const { return SignWith(ReleaseText(), {&release_key}); }

  std::string ResponseText() const {
    return signer::ResponseText(1, now + 3600, nonce, now, release_version, 0, objects);
  }
  trust::SignedDocument Response() const { return SignWith(ResponseText(), {&response_key}); }

  std::string Envelope(const std::vector<trust::SignedDocument>& roots,
                       const trust::SignedDocument& release,
                       const trust::SignedDocument& response) const {
    trust::Envelope envelope;
    envelope.documents = roots;
    envelope.documents.push_back(release);
    envelope.documents.push_back(response);
    return trust::WriteEnvelope(envelope);
  }

  int64_t now;
  signer::Key root_key, release_key, response_key;
  trust::Digest nonce{};
  uint32_t release_version = 4;
  std::vector<trust::Entry> objects;
};

}  // namespace trust_test
