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

// Removes path and everything under it (a work directory, a lock file). A failure is logged as a
// warning and passed over: what was left behind does not undo an installation.
void RemoveOrWarn(const std::filesystem::path& path);

}  // namespace update::component
