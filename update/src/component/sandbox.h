// The sandbox signature file: read by the antivirus engine, installed also when no engine is there
// to read its version.
#pragma once

#include <string>
#include <system_error>

#include "component/component_impl.h"

namespace update::component {

class SandboxSignature : public ComponentImpl<SandboxSignature> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "Sandbox Signature";
  static constexpr char kType[] = "SABX";
  static constexpr char kCategory[] = "000";
  static constexpr char kGroup[] = "00";
  using Feature = void;
  static constexpr int kRequestOrder = 0;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "vir_sandbox_sig";

  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string&) { return std::string(); }
  static bool Enabled() { return true; }

  void AddData(const std::string& data, std::error_code& ec) override;
  // The staged file stays in the work directory after every installation.
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
