// Makes a component from the object ID of a response object or of the command line.
#pragma once

#include <memory>
#include <string>

#include "component/component.h"

namespace update::component {

// A new component of the class whose object ID equals object_id exactly; empty when none does.
std::shared_ptr<Component> NewComponent(const std::string& object_id);

}  // namespace update::component
