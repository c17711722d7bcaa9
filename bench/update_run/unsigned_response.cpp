// The benchmark's stand-in for SignedResponse: linked into update_run_unsigned ahead of the
// program's library, it takes every package as it comes (no signature object, no checks, no
// digest), so that the update run's cost without signed content can be measured beside it.
#include <openssl/rand.h>

#include "exchange/signed_response.h"
#include "trust/crypto.h"

namespace update {

void SignedResponse::Start(const std::string&, const std::string&, std::error_code& ec) {
  ec.clear();
  // The same random nonce in the request, so that only the checks differ.
  if (RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1) {
    ec = std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  nonce_text_ = trust::ToHex(nonce_);
  judged_ = true;
}

std::size_t SignedResponse::HeadLength(const char*, std::size_t have, std::error_code& ec) {
  ec.clear();
  return have;
}

void SignedResponse::JudgeHead(const char*, std::size_t, std::error_code& ec) { ec.clear(); }

bool SignedResponse::Admit(const kzo::Object&, bool, std::size_t&, bool& digest,
                           kzo::DeferredLog&) {
  digest = false;
  return true;
}

void SignedResponse::CheckObjects(const std::vector<std::shared_ptr<kzo::Object>>&,
                                  std::error_code& ec) {
  ec.clear();
}

void SignedResponse::Keep(std::error_code& ec) const { ec.clear(); }

}  // namespace update
