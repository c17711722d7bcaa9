// The protocol's cipher, one definition for the writer of objects (object.cpp) and the decoder
// (object_decoder.cpp): DES-CBC, looked up by name (only the legacy provider supplies it), with
// the key and IV built into the program.
#pragma once

#include <cstddef>

#include "settings.h"

namespace update::kzo::cipher {

static_assert(sizeof(settings::protocol_des_key) == 8 + 1, "the protocol's DES key is 8 bytes");
static_assert(sizeof(settings::protocol_des_iv) == 8 + 1, "the protocol's DES IV is 8 bytes");

inline constexpr char kName[] = "DES-CBC";
inline constexpr size_t kBlock = 8;

inline const unsigned char* Key() {
  return reinterpret_cast<const unsigned char*>(settings::protocol_des_key);
}

inline const unsigned char* Iv() {
  return reinterpret_cast<const unsigned char*>(settings::protocol_des_iv);
}

}  // namespace update::kzo::cipher
