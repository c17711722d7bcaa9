// The benchmark's gates: linked into update_run_unsigned alone, where they take the place of the
// signed response for every exchange of the run. They take every package as it comes (no
// signature object, no checks, no digest), so that the update run's cost without signed content
// can be measured beside it.
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "exchange/response_gates.h"
#include "exchange/zrv.h"
#include "trust/crypto.h"

namespace {

class PassThroughGates final : public update::ResponseGates {
 public:
  void Start(const std::string&, const std::string&, std::error_code& ec) override {
    ec.clear();
    // The same random nonce in the request, so that only the checks differ.
    update::trust::Digest nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
      ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    nonce_text_ = update::trust::ToHex(nonce);
  }
  const std::string& NonceText() const override { return nonce_text_; }
  uint32_t RootVersion() const override { return 0; }
  void WritesTo(update::ObjectPlaces) override {}

  size_t HeadLength(const char*, size_t have, std::error_code& ec) override {
    ec.clear();
    return have;
  }
  void JudgeHead(const char*, size_t, std::error_code& ec) override { ec.clear(); }
  bool Admit(const update::kzo::Object&, bool, size_t&, bool& digest,
             update::kzo::DeferredLog&) override {
    digest = false;
    return true;
  }

  void JudgeUnpacked(const std::vector<std::shared_ptr<update::kzo::Object>>&,
                     std::error_code& ec) override {
    ec.clear();
  }
  void Keep(std::error_code& ec) const override { ec.clear(); }

 private:
  std::string nonce_text_;
};

std::unique_ptr<update::ResponseGates> MakePassThroughGates() {
  return std::make_unique<PassThroughGates>();
}

// Named while the program starts, before its main runs and before any exchange.
[[maybe_unused]] const bool kSelected =
    (update::ZRVDownload::SetGatesMaker(&MakePassThroughGates), true);

}  // namespace
