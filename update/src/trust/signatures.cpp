/*
 * Checks Ed25519 signatures through OpenSSL's EVP interface and counts, for one role, the distinct
 * listed keys whose signature over the payload's PAE message holds. It then compares that count
 * with the role's threshold and logs a refusal naming the uncounted keys.
 */
#include "trust/signatures.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "ssl_ptr.h"
#include "trust/error.h"
#include "vlkc_log.h"

namespace update::trust {

namespace {

// Joins short IDs with commas; an empty list prints as "none".
std::string KeyList(const std::vector<KeyID>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    out += ShortID(id);
  }
  return out.empty() ? "none" : out;
}

}  // namespace

bool VerifyEd25519(const PublicKey& key, const SignatureBytes& signature,
                   std::string_view message) {
  EvpKeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 takes no separate digest, so the digest type is null and the whole message is verified
  // in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means valid. Both 0 (a bad signature) and a negative result (a library error) answer
  // false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

SignatureCount CountSignatures(const SignedDocument& doc, const Root& root, const Role& role) {
  // The message is built once and reused for every signature.
  const std::string message = Pae(doc.payload);
  std::set<KeyID> counted;
  SignatureCount count;
  for (const auto& sig : doc.signatures) {
    const bool listed =
        std::find(role.key_ids.begin(), role.key_ids.end(), sig.key_id) != role.key_ids.end();
    const auto key = root.keys.find(sig.key_id);
    // A key counts once, however many valid signatures it gives. For example, signatures by A
    // (valid), A again and unlisted B give valid 1 and stray [B]; the second A falls in neither
    // branch.
    if (listed && key != root.keys.end() && counted.count(sig.key_id) == 0 &&
        VerifyEd25519(key->second, sig.bytes, message)) {
      counted.insert(sig.key_id);
    } else if (counted.count(sig.key_id) == 0) {
      count.stray.push_back(sig.key_id);
    }
  }
  count.valid = static_cast<uint32_t>(counted.size());
  return count;
}

bool MeetsThreshold(const SignatureCount& count, const Root& root, const Role& role,
                    const std::string& what, const char* against, std::error_code& ec) {
  if (count.valid >= role.threshold) return true;
  VLKC_LOG(VLKC_LOG_ERROR,
           "Refused %s: %u of %u signatures of the %s keys of root version %u "
           "(not counted: key %s)",
           what.c_str(), count.valid, role.threshold, against, root.version,
           KeyList(count.stray).c_str());
  ec = error::Code::threshold;
  return false;
}

bool MeetsThreshold(const SignedDocument& doc, const Root& root, const Role& role,
                    const std::string& what, const char* against, std::error_code& ec) {
  return MeetsThreshold(CountSignatures(doc, root, role), root, role, what, against, ec);
}

}  // namespace update::trust
