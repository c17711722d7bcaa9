// Small file helpers, the staging fixture and a work directory that cannot be removed, for the
// database tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "support/files.h"

namespace update::component::testing {

using test_support::ReadFile;
using test_support::WriteFile;

// Each case starts and ends without the program's work area and with an empty folder of its own
// (dir_), in which it stages the file handed to the component under the name given.
class StagingTest : public ::testing::Test {
 protected:
  StagingTest(std::filesystem::path dir, std::string staged_name)
      : dir_(std::move(dir)), staged_name_(std::move(staged_name)) {}

  void SetUp() override {
    Clean();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { Clean(); }
  // A fixture whose cases install files removes those too.
  virtual void Clean() {
    std::error_code ec;
    std::filesystem::remove_all("/tmp/.velkarin", ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Staged(const std::string& content) const {
    const std::filesystem::path path = dir_ / staged_name_;
    WriteFile(path, content);
    return path.string();
  }

  const std::filesystem::path dir_;

 private:
  const std::string staged_name_;
};

// A file system mounted inside dir: removing dir then fails with EBUSY, as it would for any
// directory that cannot be removed.
class BusyDir {
 public:
  explicit BusyDir(const std::filesystem::path& dir) : mount_point_(dir / "busy") {
    std::filesystem::create_directories(mount_point_);
    mounted_ = ::mount("none", mount_point_.c_str(), "tmpfs", 0, nullptr) == 0;
  }
  ~BusyDir() {
    if (mounted_) ::umount(mount_point_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

// Files may grow to limit bytes only while this lives; a longer write fails with EFBIG, the
// way a full disk fails it with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action_);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
  }

 private:
  rlimit saved_{};
  struct sigaction old_action_ {};
};

}  // namespace update::component::testing
