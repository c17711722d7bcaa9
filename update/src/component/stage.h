// The common staging step: a component's received data becomes the one file of its emptied
// work directory.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "component/work_dir.h"

namespace update::component {

// Empties dir (creating it with its parents), then writes data, every byte of it, to
// dir/file_name. Every write and the close are checked: a failure sets ec to errno in the
// generic category and removes the short file, so nothing is left for an install to trust.
void StageData(const std::filesystem::path& dir, const std::string& file_name,
               const std::string& data, std::error_code& ec);

// The two steps of StageData, for a component that stages several files into one directory:
// EmptyStageDir once, then StageFile for each file. StageFile writes as StageData does (mode
// 0600, every write and the close checked, a short file removed) into a directory that exists.
void EmptyStageDir(const std::filesystem::path& dir, std::error_code& ec);
void StageFile(const std::filesystem::path& dir, const std::string& file_name,
               const std::string& data, std::error_code& ec);

// StageData into T's work directory.
template <typename T>
void Stage(const std::string& file_name, const std::string& data, std::error_code& ec) {
  StageData(WorkDir<T>(), file_name, data, ec);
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
