// The 17-character object ID of a component class: firmware, type, category and group.
#pragma once

#include <string>

namespace update::component {

template <typename T>
std::string ObjectID() {
  return T::kIdentity.id;
}

}  // namespace update::component
