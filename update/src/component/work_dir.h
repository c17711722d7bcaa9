// The work area in which components stage received data: one directory per object ID.
#pragma once

#include <filesystem>

#include "component/object_id.h"

namespace update::component {

// "/tmp/.velkarin/update"
std::filesystem::path WorkDirRoot();

template <typename T>
std::filesystem::path WorkDir() {
  return WorkDirRoot() / ObjectID<T>();
}

}  // namespace update::component
