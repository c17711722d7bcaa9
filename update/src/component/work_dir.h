// The work area in which components stage received data: one directory per object ID.
#pragma once

#include <filesystem>
#include <system_error>

#include "component/object_id.h"
#include "unique_fd.h"

namespace update::component {

// The work area in the client's temporary directory.
inline constexpr char kTmpWorkArea[] = "/tmp/.velkarin/update";
// The work area on disk, for a host whose /tmp is memory.
inline constexpr char kDiskWorkArea[] = "/var/lib/velkarin/update";

// The run's work area: kTmpWorkArea unless ChooseWorkArea chose kDiskWorkArea.
std::filesystem::path WorkDirRoot();

// Chooses the run's work area, once at the start of a run: where /tmp is a tmpfs, a staged file
// there would be held in memory, so the area is kDiskWorkArea (with one line saying so);
// otherwise kTmpWorkArea. Makes the area (0700) and checks it as OpenOwnDir does. On failure ec
// says why (with a line) and WorkDirRoot stays as it was.
std::filesystem::path ChooseWorkArea(std::error_code& ec);

// The directory at dir, held open: refused (with a line naming dir and why, and an invalid
// descriptor) when it is a link or no directory (ELOOP, ENOTDIR), another user's or writable by
// group or others (EPERM).
base::UniqueFd OpenOwnDir(const std::filesystem::path& dir, std::error_code& ec);

template <typename T>
std::filesystem::path WorkDir() {
  return WorkDirRoot() / ObjectID<T>();
}

// Removes path and everything under it (a work directory, a lock file). A failure is logged as a
// warning and passed over: what was left behind does not undo an installation.
void RemoveOrWarn(const std::filesystem::path& path);

}  // namespace update::component
