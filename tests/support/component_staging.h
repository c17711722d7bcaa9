// Small file helpers, the staging fixture, a file-size limit and a work directory that cannot be
// removed, for the tests of components that stage and install files.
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
#include <vector>

#include "component/work_dir.h"
#include "support/files.h"
#include "support/log_file.h"

namespace test_support {


// An installed file of a component and the temporary file it is written to first.
struct InstalledFile {
  std::filesystem::path installed;
  std::filesystem::path temp;
};

// Each case starts and ends without the program's work area and with an empty folder of its own
// (dir_), in which it stages the file handed to the component under the name given. It starts
// with each installed file holding `previous` and no temporary file, and ends without either.
class StagingTest : public ::testing::Test {
 protected:
  StagingTest(std::filesystem::path dir, std::string staged_name, std::vector<InstalledFile> files,
              std::string previous)
      : dir_(std::move(dir)),
        staged_name_(std::move(staged_name)),
        files_(std::move(files)),
        previous_(std::move(previous)) {}

  void SetUp() override {
    Clean();
    std::filesystem::create_directories(dir_);
    for (const InstalledFile& f : files_) {
      std::filesystem::create_directories(f.installed.parent_path());
      WriteFile(f.installed, previous_);
    }
  }
  void TearDown() override { Clean(); }
  void Clean() const {
    std::error_code ec;
    std::filesystem::remove_all("/tmp/.velkarin", ec);
    std::filesystem::remove_all(dir_, ec);
    for (const InstalledFile& f : files_) {
      std::filesystem::remove(f.installed, ec);
      std::filesystem::remove(f.temp, ec);
    }
  }

  std::string Staged(const std::string& content) const {
    const std::filesystem::path path = dir_ / staged_name_;
    WriteFile(path, content);
    return path.string();
  }

  const std::filesystem::path dir_;

 private:
  const std::string staged_name_;
  const std::vector<InstalledFile> files_;
  const std::string previous_;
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

// Files may grow to limit bytes only while this lives (or until Lift()); a longer write fails
// with EFBIG, the way a full disk fails it with ENOSPC. ok() tells whether the limit is in place.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ignoring_ = sigaction(SIGXFSZ, &ignore, &old_action_) == 0;
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    rlimit small = saved_;
    small.rlim_cur = limit;
    limited_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() { Lift(); }
  bool ok() const { return ignoring_ && limited_; }

  // Puts the earlier limit and signal disposition back; true when the limit is back.
  bool Lift() {
    const bool restored = !limited_ || setrlimit(RLIMIT_FSIZE, &saved_) == 0;
    if (ignoring_) sigaction(SIGXFSZ, &old_action_, nullptr);
    limited_ = ignoring_ = false;
    return restored;
  }

 private:
  rlimit saved_{};
  struct sigaction old_action_ {};
  bool ignoring_ = false, limited_ = false;
};

// A component of class C takes `data` (a received file), then installs it: the install's outcome
// in `ec`, its lines alone in `log` (emptied once the data is taken). Fatal failures stop the case
// (call it in ASSERT_NO_FATAL_FAILURE).
template <class C>
void TakeAndInstall(const std::string& data, const LogFile& log, std::error_code& ec) {
  C component;
  component.AddData(Received(data), ec);
  ASSERT_FALSE(ec) << ec.message();
  log.Clear();
  component.Install(ec);
}

// A component of class C takes data, then installs it while its work directory cannot be
// removed: the installation stands and logs `installed`; the warnings it logged are returned.
// Fatal failures stop the case (call it in ASSERT_NO_FATAL_FAILURE).
template <class C>
void InstallWithBusyWorkDir(const std::string& data, const std::string& installed,
                            std::vector<std::string>& warnings) {
  C component;
  std::error_code ec;
  component.AddData(Received(data), ec);
  ASSERT_FALSE(ec);
  BusyDir busy(update::component::WorkDir<C>());
  ASSERT_TRUE(busy.mounted());
  LogFile log("/tmp/component-test.log");
  component.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(1u, log.Matching(installed).size());
  warnings = log.Matching("WARN");
}

}  // namespace test_support
