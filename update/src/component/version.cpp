/*
 * Builds the reported version text: major 3, minor 42 gives "00003.00042-9999999999"; numbers over
 * five digits stay whole.
 */
#include "component/version.h"

namespace update::component {

std::string LeftPad(uint32_t value, unsigned long width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

std::string GenerateZRVVersion(uint32_t major, uint32_t minor) {
  return LeftPad(major, 5) + "." + LeftPad(minor, 5) + "-9999999999";
}

}  // namespace update::component
