// The 17-character object ID of a component class: firmware, type, category and group.
#pragma once

#include <string>

namespace update::component {

template <typename T>
std::string ObjectID() {
  return std::string(T::kFirmware) + T::kType + T::kCategory + T::kGroup;
}

}  // namespace update::component
