// Reading and writing the version numbers of the service database files.
#pragma once

#include <stdint.h>

#include <string>

namespace base {

// strtol in base 10 (leading blanks, one sign, digits up to the first other character, no
// digits give 0), keeping the low 32 bits of the result.
int32_t ReadVersionNumber(const char* text);

// Major, a full stop, then minor padded with zeros to five digits, both unsigned: "3.00027".
std::string VersionText(int32_t major, int32_t minor);

}  // namespace base
