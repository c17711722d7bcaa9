// The start of update_run_unsigned: the update program, started as entry.cpp starts it but handed
// gates of the benchmark's own in place of the signed response's. They take every package as it
// comes (no signature object, no checks, no digest), so that the update run's cost without signed
// content can be measured beside it.
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "exchange/response_gates.h"
#include "exchange/signed_response.h"
#include "kzo/package_head.h"
#include "main.h"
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
  void SetObjectPlaces(update::ObjectPlaces) override {}

  size_t HeadLength(const update::kzo::PackageHead& head, std::error_code& ec) override {
    ec.clear();
    return head.Size();
  }
  void JudgeHead(const update::kzo::PackageHead&, std::error_code& ec) override { ec.clear(); }
  bool Admit(const update::kzo::Object&, bool, size_t&, bool& digest,
             update::kzo::DeferredLog&) override {
    digest = false;
    return true;
  }

  void JudgeUnpacked(const std::vector<std::shared_ptr<update::kzo::Object>>&,
                     std::error_code& ec) override {
    ec.clear();
  }
  // Not a check of signed content: a parameter text longer than its store kept is refused as
  // the program refuses it, since only its start is at hand to be read.
  void JudgeParameters(const update::kzo::Object& params, std::error_code& ec) const override {
    update::CheckParameterObject(params, ec);
  }
  void Keep(std::error_code& ec) const override { ec.clear(); }

 private:
  std::string nonce_text_;
};

std::unique_ptr<update::ResponseGates> MakePassThroughGates() {
  return std::make_unique<PassThroughGates>();
}

}  // namespace

int main(int argc, char** argv) {
  return update::RunUpdateProgram(argc, argv, MakePassThroughGates);
}
