// The distribution server's object list: stored as "zove.info" in the work area, never read. It
// reports no version.
#pragma once

#include <filesystem>
#include <system_error>

#include "component/component_impl.h"

namespace update::component {

class ZOVE final : public ComponentImpl<ZOVE> {
 public:
  static constexpr Identity kIdentity{"01000000ZOVE00000", "ZRV Object List", "zove.info",
                                      kNotFeatureComponent};

  static std::filesystem::path WritesTo() { return {}; }
  static constexpr bool kStagedFileStays = true;

  // The stored list is left where it is: nothing installs it further.
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
