// The update network's server list: staged as "qobi.conf", read back, ordered nearest time zone
// first and logged on installation.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "component/component_impl.h"

namespace update::component {

class QOBI : public ComponentImpl<QOBI> {
 public:
  static constexpr char kFirmware[] = "00000000";
  static constexpr char kName[] = "QOBI Server List";
  static constexpr char kType[] = "QOBI";
  static constexpr char kCategory[] = "000";
  static constexpr char kGroup[] = "00";
  using Feature = void;
  static constexpr int kRequestOrder = 0;
  static constexpr bool kFeatureComponent = false;
  static constexpr char kFileName[] = "qobi.conf";

  struct Entry {
    std::string address;
    std::string port;
    int32_t timezone = 0;  // whole hours east of UTC
  };

  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled();

  // Reads the list at path ("" means the staged file), nearest time zone to the local one first;
  // entries at the same distance come in no fixed order. ec is set only when the file cannot be
  // opened, so the caller clears it first.
  static std::vector<Entry> GetEntries(std::error_code& ec, const std::string& path);

  void AddData(const std::string& data, std::error_code& ec) override;
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
