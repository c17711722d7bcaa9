// The work area in which components stage received data: one directory per object ID.
#pragma once

#include <filesystem>
#include <string>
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
// otherwise kTmpWorkArea. Makes the area (0700) after moving aside what stands at its name and
// is not ours alone (own_files.h), checks it as OpenOwnDir does and that its file system is
// neither read-only nor full. Where kDiskWorkArea cannot be had so, ec says why (with a line)
// and the run works in kTmpWorkArea, made the same way (a failure there has its line too).
std::filesystem::path ChooseWorkArea(std::error_code& ec);

// The directory at dir, held open: refused (with a line naming dir and why, and an invalid
// descriptor) when it is a link or no directory (ELOOP, ENOTDIR), another user's or writable by
// group or others (EPERM).
base::UniqueFd OpenOwnDir(const std::filesystem::path& dir, std::error_code& ec);

template <typename T>
std::filesystem::path WorkDir() {
  return WorkDirRoot() / ObjectID<T>();
}

// The name of the staged file that stays in the work directory of object_id after its Install
// (factory.h's StagedFileThatStays); null when Install removes it.
using StagedFileThatStaysFn = const char* (*)(const std::string& object_id);

// Removes what a killed run left in the work directories (named by object IDs) of area, with a
// line each: a directory whole, except where it holds the file that stays staged there
// (stays(id)) whole, at its name: a regular file of ours with one link that no one else may
// write. Staging puts a file at its name only by a rename, so a file there is complete; what a
// killed run left beside it (a copy at a temporary name) goes, the file stays. An area that is
// not ours alone is left as it is. For the start of a run, before any component stages.
void RemoveStagedLeftovers(const std::filesystem::path& area, StagedFileThatStaysFn stays);

// Removes path and everything under it, what a killed run left, with the line "Removed what an
// earlier run left: PATH"; a failure is logged as a warning instead.
void RemoveLeftover(const std::filesystem::path& path);

// Removes path and everything under it (a work directory, a lock file). A failure is logged as a
// warning and passed over: what was left behind does not undo an installation.
void RemoveOrWarn(const std::filesystem::path& path);

}  // namespace update::component
