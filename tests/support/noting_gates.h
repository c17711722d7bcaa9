// Gates of an exchange that take every package as it comes (no signature object, no checks)
// and note each call, for the tests that see which gates an exchange was handed and what it
// asked of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "exchange/response_gates.h"
#include "kzo/deferred_log.h"
#include "kzo/object.h"
#include "kzo/package_head.h"

namespace test_support {

// Gates that take every package as it comes, each call noted in `calls`.
class NotingGates final : public update::ResponseGates {
 public:
  explicit NotingGates(std::vector<std::string>& calls) : calls_(calls) {}
  void Start(const std::string& installed_root, const std::string& state_path,
             std::error_code& ec) override {
    ec.clear();
    calls_.push_back("Start " + installed_root + " " + state_path);
  }
  const std::string& NonceText() const override { return nonce_; }
  uint32_t RootVersion() const override { return 7; }
  void SetObjectPlaces(update::ObjectPlaces places) override {
    calls_.push_back("SetObjectPlaces " + places.work_area.string());
  }
  size_t HeadLength(const update::kzo::PackageHead& head, std::error_code& ec) override {
    ec.clear();
    calls_.push_back("HeadLength");
    return head.Size();
  }
  void JudgeHead(const update::kzo::PackageHead&, std::error_code& ec) override {
    ec.clear();
    calls_.push_back("JudgeHead");
  }
  bool Admit(const update::kzo::Object& described, bool, size_t&, bool&,
             update::kzo::DeferredLog&) override {
    calls_.push_back("Admit " + described.Type());
    return true;
  }
  void JudgeUnpacked(const std::vector<std::shared_ptr<update::kzo::Object>>& objects,
                     std::error_code& ec) override {
    ec.clear();
    calls_.push_back("JudgeUnpacked " + std::to_string(objects.size()));
  }
  void JudgeParameters(const update::kzo::Object& params, std::error_code& ec) const override {
    ec.clear();
    calls_.push_back("JudgeParameters " + params.Data());
  }
  void Keep(std::error_code& ec) const override {
    ec.clear();
    calls_.push_back("Keep");
  }

 private:
  std::vector<std::string>& calls_;
  std::string nonce_ = "noted-nonce";
};

}  // namespace test_support
