// The 17-character object ID that names a component and the objects that carry its data:
// firmware (8), type (4), category (3) and group (2). The one place its parts are put together,
// below both the wire format (a received object's fields, kzo::Object::ID) and the components
// (component/object_id.h, from a class's identity or what a component reports).
#pragma once

#include <string>

namespace update {

// The object ID of its four parts, in their order.
inline std::string ObjectID(const std::string& firmware, const std::string& type,
                            const std::string& category, const std::string& group) {
  return firmware + type + category + group;
}

}  // namespace update
