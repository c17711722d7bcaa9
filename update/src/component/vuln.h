// The vulnerability engine library and its signature file. Both are judged through the engine
// adapter VcmApi; a signature always by the installed engine.
#pragma once

#include <string>
#include <system_error>

#include "component/component_impl.h"
#include "feature/features.h"

namespace update::component {

class VulnEngine : public ComponentImpl<VulnEngine> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "Vulnerability Engine";
  static constexpr char kType[] = "VVEN";
  static constexpr char kCategory[] = "056";
  static constexpr char kGroup[] = "00";
  using Feature = feature::VulnScan;
  static constexpr int kRequestOrder = 2;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "libvcm.so";
  static constexpr char kInstalled[] = "/opt/velkarin/libvcm.so";

  // Major and build (the engine's first and fourth numbers) of the library at path, read from a
  // temporary copy beside the installed library; zeros when it cannot be read.
  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled() { return true; }

  void AddData(const std::string& data, std::error_code& ec) override;
  // An engine that reports no version (0 and 0) is refused with error 1 and kept in the work area.
  void Install(std::error_code& ec) override;
};

class VulnSignature : public ComponentImpl<VulnSignature> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "Vulnerability Signature";
  static constexpr char kType[] = "VVDB";
  static constexpr char kCategory[] = "056";
  static constexpr char kGroup[] = "00";
  using Feature = feature::VulnScan;
  static constexpr int kRequestOrder = 1;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "vulns.dat";
  static constexpr char kInstalled[] = "/opt/velkarin/vcm_sig/vulns.dat";

  // Major and minor (as build) of the signature at path as the installed engine reads it.
  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled() { return true; }

  void AddData(const std::string& data, std::error_code& ec) override;
  // A signature the installed engine cannot read is refused with error 2 and kept.
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
