// The common staging step: a component's received file becomes the one file of its emptied work
// directory.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "component/work_dir.h"

namespace update::component {

// Empties dir (creating it with its parents), then moves the file `received` into it as
// dir/file_name (StageFile).
void StageData(const std::filesystem::path& dir, const std::string& file_name,
               const std::filesystem::path& received, std::error_code& ec);

// The two steps of StageData, for a component that stages several files into one directory:
// EmptyStageDir once, then StageFile for each file.
void EmptyStageDir(const std::filesystem::path& dir, std::error_code& ec);
// Moves the regular file `received` to dir/file_name, a directory that exists: a rename, so the
// bytes are not copied; where received lies on another file system, a copy (every write and the
// close checked, a short copy removed, so nothing is left for an install to trust) after which
// received is removed. Either way the staged file has mode 0600. A failure sets ec to errno in
// the generic category and leaves received where it was.
void StageFile(const std::filesystem::path& dir, const std::string& file_name,
               const std::filesystem::path& received, std::error_code& ec);

// For data held in memory (the sandbox signature from the appliance, which is small): empties
// dir and writes data, every byte of it, as dir/file_name, mode 0600, every write and the close
// checked, a short file removed.
void StageBytes(const std::filesystem::path& dir, const std::string& file_name,
                const std::string& data, std::error_code& ec);

// StageData into T's work directory.
template <typename T>
void Stage(const std::string& file_name, const std::filesystem::path& received,
           std::error_code& ec) {
  StageData(WorkDir<T>(), file_name, received, ec);
}

// StageBytes as T's staged file.
template <typename T>
void StageBytes(const std::string& data, std::error_code& ec) {
  StageBytes(WorkDir<T>(), T::kIdentity.file_name, data, ec);
}

// Where T's staged file is.
template <typename T>
std::filesystem::path StagedFile() {
  return WorkDir<T>() / T::kIdentity.file_name;
}

// Hands the staged file at staged to installer, which tells no reason for a refusal: a refused
// file is component error 2 and false.
bool InstallStaged(const std::filesystem::path& staged, bool (*installer)(const char*),
                   std::error_code& ec);

}  // namespace update::component
