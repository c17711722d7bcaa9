// The vulnerability engine library and its signature file. Both are judged through the engine
// adapter VcmApi; a signature always by the installed engine.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "component/component_impl.h"
#include "feature/features.h"

namespace update::component {

class VulnEngine final : public ComponentImpl<VulnEngine> {
 public:
  static constexpr Identity kIdentity{"07002000VVEN05600", "Vulnerability Engine", "libvcm.so",
                                      kFeatureComponent, feature::VulnScan::kName, 2};
  static constexpr char kInstalled[] = "/opt/velkarin/libvcm.so";
  // The name of the copy Version reads, before its random part.
  static constexpr char kVersionCopyPrefix[] = "libvcm.so.";

  // Major and build (the engine's first and fourth numbers) of the library at path, read from a
  // temporary copy beside the installed library; zeros when it cannot be read.
  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static std::filesystem::path WritesTo() { return FolderOf(kInstalled); }

  // An engine that reports no version (0 and 0) is refused with error 1 and kept in the work area.
  void Install(std::error_code& ec) override;
};

class VulnSignature final : public ComponentImpl<VulnSignature> {
 public:
  static constexpr Identity kIdentity{"07002000VVDB05600", "Vulnerability Signature", "vulns.dat",
                                      kFeatureComponent, feature::VulnScan::kName, 1};
  static constexpr char kInstalled[] = "/opt/velkarin/vcm_sig/vulns.dat";

  // Major and minor (as build) of the signature at path as the installed engine reads it.
  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static std::filesystem::path WritesTo() { return FolderOf(kInstalled); }

  // A signature the installed engine cannot read is refused with error 2 and kept.
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
