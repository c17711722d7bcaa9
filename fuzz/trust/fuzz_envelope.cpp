// The envelope of a response's signature object, on arbitrary bytes: the strict JSON reader's two
// forms must agree on them, whatever reads must write back as the same bytes, every document is
// given to its parser, and the whole goes through the refresh against a root of a fixed key (the
// seeds are signed by it, so that the fuzzer starts past the signatures). Nothing may crash, leak
// or read out of bounds; a refresh that passes with bytes that were never signed would abort.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "c_ptr.h"
#include "documents.h"
#include "sign.h"
#include "trust/envelope.h"
#include "trust/json_reader.h"
#include "trust/metadata.h"
#include "trust/refresh.h"
#include "trust/trusted_set.h"
#include "vlkc_log.h"

extern "C" void vlkc_write_logv(const char*, int, const char*, const char*, int, const char*,
                                ...) {}

namespace {

using namespace update;

// Seed 00 01 .. 1f for every role (make_corpus.py signs the seeds with it).
const trust::SignedDocument& FixedRoot() {
  static const trust::SignedDocument root = [] {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i);
    signer::Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    if (!key) std::abort();
    const trust::PublicKey pub = signer::RawPublicKey(key);
    // 2099-01-01T00:00:00Z
    const std::string text = signer::RootText(1, 4070908800, {{pub}, 1}, {{pub}, 1}, {{pub}, 1});
    trust::SignedDocument doc{text, {}};
    trust::Signature sig;
    if (!signer::Sign(key, text, sig)) std::abort();
    doc.signatures.push_back(sig);
    return doc;
  }();
  return root;
}

// The strict reader's two forms say the same of one text (names left unchecked: the file form
// does not keep them).
void BothReadersAgree(const std::string& text) {
  rapidjson::Document doc;
  const trust::JsonRules rules{/*utf8=*/true, /*unique_names=*/false};
  const std::string whole = trust::ReadJson(text, doc, rules);
  const base::FilePtr in(fmemopen(const_cast<char*>(text.data()), text.size(), "rb"));
  if (in == nullptr) return;  // fmemopen takes no empty buffer on every C library
  if (whole != trust::CheckJsonFile(in.get(), rules)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  BothReadersAgree(bytes);
  trust::Envelope envelope;
  std::error_code ec;
  trust::ReadEnvelope(bytes, 1, envelope, ec);
  if (!ec) {
    if (trust::WriteEnvelope(envelope) != bytes) std::abort();
    for (const auto& doc : envelope.documents) {
      trust::Root root;
      trust::Release release;
      trust::Response response;
      trust::ParseRoot(doc.payload, root, ec);
      trust::ParseRelease(doc.payload, release, ec);
      trust::ParseResponse(doc.payload, response, ec);
    }
  }
  trust::TrustedSet set;
  set.Start(FixedRoot(), 0, 0, ec);
  if (ec) std::abort();
  trust::Digest nonce{};
  // The seeds' response time, so that a seed passes every check.
  trust::Refresh(bytes, nonce, 4070822400, set, ec);
  if (!ec && !set.TrustedResponse()) std::abort();
  return 0;
}
