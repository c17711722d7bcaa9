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

// Removes a work directory after an installation. The installation has already succeeded, so a
// directory that cannot be removed is logged as a warning and changes nothing else.
void RemoveWorkDir(const std::filesystem::path& dir);

}  // namespace update::component
