// Version record of a component file and the version text sent to the distribution server.
#pragma once

#include <cstdint>
#include <string>

namespace update::component {

// A file or engine whose version cannot be read gives all three numbers zero.
struct ComponentVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// Decimal text of value padded on the left with '0' to at least width characters; never cut.
std::string LeftPad(uint32_t value, unsigned long width);

// "MMMMM.mmmmm-9999999999": the version text a component reports for its installed file.
std::string GenerateZRVVersion(uint32_t major, uint32_t minor);
// The same for a version record, its second number taken from the member `second`.
inline std::string GenerateZRVVersion(const ComponentVersion& version,
                                      uint32_t ComponentVersion::*second = &ComponentVersion::minor) {
  return GenerateZRVVersion(version.major, version.*second);
}

}  // namespace update::component
