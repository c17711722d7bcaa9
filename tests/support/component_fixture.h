// What the engine component tests share: the installation each case starts from, one component
// taking its data and installing it, and the names left in a folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "component/work_dir.h"
#include "support/engine_fixture.h"

namespace test_support {

// A component of class C given one response's data, then installed when it took the data.
template <class C>
std::error_code AddAndInstall(const std::string& data) {
  C component;
  std::error_code ec;
  component.AddData(Received(data), ec);
  if (!ec) component.Install(ec);
  return ec;
}

// Names in dir that start with prefix, sorted.
inline std::vector<std::string> NamesStartingWith(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A folder where the file at path belongs, so that nothing can be copied or moved there.
inline void BlockWithFolder(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::create_directories(path + "/in-the-way");
}

// Each case starts without a work area, with an empty signature folder and the good stand-in
// engine installed, and with the program's log and the stand-ins' trace emptied.
class ComponentTest : public ::testing::Test {
 protected:
  ComponentTest(std::string signature_dir, std::string engine, std::string standin)
      : signature_dir_(std::move(signature_dir)), engine_(std::move(engine)), standin_(std::move(standin)) {}

  void SetUp() override {
    std::filesystem::remove_all(update::component::WorkDirRoot());
    std::filesystem::remove_all(signature_dir_);
    std::filesystem::create_directories(signature_dir_);
    InstallStandin(standin_, engine_);
    log_.Clear();
    trace_.Clear();
  }

  Log log_;
  Trace trace_;

 private:
  std::string signature_dir_, engine_, standin_;
};

}  // namespace test_support
