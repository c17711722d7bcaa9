// The sandbox signature file: read by the antivirus engine, installed also when no engine is there
// to read its version. It reports no version to the distribution server.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "component/component_impl.h"

namespace update::component {

class SandboxSignature final : public ComponentImpl<SandboxSignature> {
 public:
  static constexpr Identity kIdentity{"07002000SABX00000", "Sandbox Signature", "vir_sandbox_sig",
                                      kFeatureComponent};

  static ComponentVersion Version(const std::string& path);
  // The folder of the installed signature, beside the antivirus signatures.
  static std::filesystem::path WritesTo();
  static constexpr bool kStagedFileStays = true;

  // The staged file stays in the work directory after every installation.
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
