// The object ID of a component: from a class's identity or from what a component reports. Its
// parts are put together by update::ObjectID (object_id_parts.h), which the wire format uses too.
#pragma once

#include <string>

#include "component/component.h"
#include "object_id_parts.h"

namespace update::component {

using ::update::ObjectID;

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
