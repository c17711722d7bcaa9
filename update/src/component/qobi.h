// The update network's server list: staged as "qobi.conf", read back, ordered nearest time zone
// first and logged on installation. The file stays in its work directory, byte for byte what the
// server sent, until the next staging replaces it. It reports no version.
//
// That order is only logged: no run picks a server from this list. The servers a run tries come
// from Attributes::LoadUpdateServers (attributes.cpp), in the order the loop over them in
// ComponentUpdate::Run (comp_update.cpp) tries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "component/component_impl.h"

namespace update::component {

class QOBI final : public ComponentImpl<QOBI> {
 public:
  static constexpr Identity kIdentity{"00000000QOBI00000", "QOBI Server List", "qobi.conf",
                                      kNotFeatureComponent};

  struct Entry {
    std::string address;
    std::string port;
    int32_t timezone = 0;  // whole hours east of UTC
  };

  // A real list names a few dozen servers in a few kilobytes. The list is a peer's: only the
  // lines that end within its first kMaxListSize bytes are read, and of them only the first
  // kMaxLines that are not empty, valid or not; what lies past either bound is dropped, with
  // one line that says how much.
  static constexpr size_t kMaxListSize = 64 * 1024;
  static constexpr size_t kMaxLines = 256;

  // Reads the list at path ("" means the staged file), nearest time zone to the local one first;
  // entries at the same distance come in no fixed order. ec is set only when the file cannot be
  // opened, so the caller clears it first.
  static std::vector<Entry> GetEntries(std::error_code& ec, const std::string& path);

  // The list stays in the work directory.
  static std::filesystem::path WritesTo() { return {}; }
  static constexpr bool kStagedFileStays = true;

  void Install(std::error_code& ec) override;
};

}  // namespace update::component
