// The 17-character object ID that names a component and the objects that carry its data:
// firmware (8), type (4), category (3) and group (2). Every object ID is put together here, from
// a class's identity, from what a component reports, or from a received object's fields
// (kzo::Object::ID).
#pragma once

#include <string>

#include "component/component.h"

namespace update::component {

// The object ID of its four parts, in their order.
inline std::string ObjectID(const std::string& firmware, const std::string& type,
                            const std::string& category, const std::string& group) {
  return firmware + type + category + group;
}

// The object ID of a component, from the parts it reports.
inline std::string ObjectID(const Component& component) {
  return ObjectID(component.GetFirmware(), component.GetType(), component.GetCategory(),
                  component.GetGroup());
}

// The object ID of a component class: the one its identity declares, whole.
template <typename T>
std::string ObjectID() {
  return T::kIdentity.id;
}

}  // namespace update::component
