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

// Major and minor of the version record that read fills from the file at path; zeros when it
// cannot read one.
template <typename Metadata>
ComponentVersion ReadMetadataVersion(bool (*read)(Metadata&, const std::string&),
                                     const std::string& path) {
  Metadata metadata;
  if (!read(metadata, path)) return ComponentVersion{};
  return ComponentVersion{static_cast<uint32_t>(metadata.major),
                          static_cast<uint32_t>(metadata.minor), 0};
}

}  // namespace update::component
