/*
 * Converts database version numbers between text and int32_t.
 */
#include "db_version.h"

#include <stdio.h>
#include <stdlib.h>

namespace base {

int32_t ReadVersionNumber(const char* text) {
  // Going through uint32_t keeps only the low 32 bits, so "4294967295" reads as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
}

std::string VersionText(int32_t major, int32_t minor) {
  char text[32];
  snprintf(text, sizeof text, "%u.%05u", static_cast<unsigned>(major),
           static_cast<unsigned>(minor));
  return text;
}

}  // namespace base
