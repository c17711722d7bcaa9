// The run's work area: on disk under /var/lib/velkarin where /tmp is a tmpfs (as it is in the
// test sandbox), in /tmp otherwise (a disk-backed folder bound over /tmp in a mount namespace of
// the case's own); what stands at its name and is not ours alone is moved aside, and where the
// disk takes no writes the run works in /tmp. Each case runs in a child process, since the
// choice holds for the rest of a process.
#include "component/work_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "component/av.h"
#include "component/factory.h"
#include "component/qobi.h"
#include "support/captured_log.h"
#include "support/process.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;

constexpr char kLine[] = "Work area on disk: /var/lib/velkarin/update (/tmp is a tmpfs)";

using test_support::InChild;

std::string ModeText(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) +
         (S_ISDIR(st.st_mode) ? " dir" : " other");
}

// Lines logged with the given text.
int Count(const std::string& message) {
  int n = 0;
  for (const test_support::LogLine& line : test_support::LoggedLines()) n += line.message == message;
  return n;
}

class WorkArea : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    std::error_code ignored;
    fs::remove_all(kDiskWorkArea, ignored);
    fs::remove_all("/var/lib/vlk-elsewhere", ignored);
    fs::remove_all("/tmp/.velkarin", ignored);
    for (const auto& entry : fs::directory_iterator("/var/lib/velkarin", ignored)) {
      if (entry.path().filename().string().rfind("update.aside-", 0) == 0) {
        fs::remove_all(entry.path(), ignored);
      }
    }
  }
};

TEST_F(WorkArea, OnDiskWhereTmpIsMemory) {
  // A folder left by an earlier run with a laxer mode is taken over.
  fs::create_directories(kDiskWorkArea);
  ::chmod(kDiskWorkArea, 0755);
  EXPECT_EQ("", InChild([]() -> std::string {
    test_support::ClearLog();
    std::error_code ec;
    const fs::path area = ChooseWorkArea(ec);
    if (ec) return "failed: " + ec.message();
    if (area != kDiskWorkArea || WorkDirRoot() != kDiskWorkArea) return "chose " + area.string();
    if (WorkDir<QOBI>() != fs::path(kDiskWorkArea) / "00000000QOBI00000") return "work dir elsewhere";
    if (ModeText(kDiskWorkArea) != "0 448 dir") return "area is " + ModeText(kDiskWorkArea);
    if (Count(kLine) != 1) return "no line of its own:\n" + test_support::LogText();
    // The monitor's lock stays where the monitor looks for it.
    if (AVEngine::LockFile() != "/tmp/.velkarin/update/vmon-lock") return AVEngine::LockFile();
    return std::string();
  }));
}

TEST_F(WorkArea, InTmpWhereTmpIsOnDisk) {
  fs::create_directories("/var/lib/vlk-elsewhere");
  EXPECT_EQ("", InChild([]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/var/lib/vlk-elsewhere", "/tmp", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("cannot put a disk-backed /tmp in place");
    }
    test_support::ClearLog();
    std::error_code ec;
    const fs::path area = ChooseWorkArea(ec);
    if (ec) return "failed: " + ec.message();
    if (area != kTmpWorkArea || WorkDirRoot() != kTmpWorkArea) return "chose " + area.string();
    if (ModeText(kTmpWorkArea) != "0 448 dir") return "area is " + ModeText(kTmpWorkArea);
    if (fs::exists(kDiskWorkArea)) return std::string("made the area on disk too");
    if (Count(kLine) != 0) return "said it is on disk:\n" + test_support::LogText();
    return std::string();
  }));
  // Made in the folder that stood in for /tmp, not in the sandbox's own.
  EXPECT_TRUE(fs::is_directory("/var/lib/vlk-elsewhere/.velkarin/update"));
}

// What stands at the area's name and is not ours alone is moved aside whole, kept as it was, and
// the area made anew: the run works on disk again.
TEST_F(WorkArea, MovedAsideWhereNotOursAlone) {
  struct Case {
    const char* name;
    void (*make)();
    const char* reason;
    const char* kept;  // ModeText of what was moved aside
  };
  const Case cases[] = {
      {"link",
       [] { fs::create_directory_symlink("/var/lib/vlk-elsewhere", kDiskWorkArea); },
       "it is a link", "0 511 other"},
      {"another user's",
       [] {
         fs::create_directory(kDiskWorkArea);
         (void)!::chown(kDiskWorkArea, 1234, 1234);
         ::chmod(kDiskWorkArea, 0700);
       },
       "it is another user's", "1234 448 dir"},
      {"writable by others",
       [] {
         fs::create_directory(kDiskWorkArea);
         ::chmod(kDiskWorkArea, 0777);
       },
       "others may write to it", "0 511 dir"},
      {"a file",
       [] { (void)!::close(::creat(kDiskWorkArea, 0600)); }, "it is not a folder", "0 384 other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    fs::create_directories("/var/lib/vlk-elsewhere");
    ::chmod("/var/lib/vlk-elsewhere", 0755);
    c.make();
    EXPECT_EQ("", InChild([&c]() -> std::string {
      test_support::ClearLog();
      std::error_code ec;
      ChooseWorkArea(ec);
      if (ec) return "ended with " + ec.message();
      if (WorkDirRoot() != kDiskWorkArea) return "works in " + WorkDirRoot().string();
      if (ModeText(kDiskWorkArea) != "0 448 dir") return "area is " + ModeText(kDiskWorkArea);
      std::string aside;
      for (const auto& entry : fs::directory_iterator("/var/lib/velkarin")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("update.aside-", 0) == 0 && name.size() == 19) aside = entry.path();
      }
      if (aside.empty()) return std::string("nothing kept aside");
      if (ModeText(aside) != c.kept) return "kept " + ModeText(aside);
      const std::string line = std::string("Moved ") + kDiskWorkArea + " aside to " + aside + ": " +
                               c.reason;
      if (Count(line) != 1 || Count(kLine) != 1) return "lines:\n" + test_support::LogText();
      return std::string();
    }));
    EXPECT_EQ("0 493 dir", ModeText("/var/lib/vlk-elsewhere"));
  }
}

// Where the disk cannot take the run's data, the run works in /tmp, and that area is made as the
// one on disk would have been: a spool can be made in it.
TEST_F(WorkArea, FallsBackToTmpWhereTheDiskTakesNoWrites) {
  struct Case {
    const char* name;
    bool area_before;  // the area was made by an earlier run
    const char* options;
    bool fill;
    int error;
  };
  const Case cases[] = {
      {"read-only", false, "mode=0755,ro", false, EROFS},
      {"read-only, area made before", true, "mode=0755", false, EROFS},
      {"full", false, "mode=0755,size=64k", true, ENOSPC},
      {"full, area made before", true, "mode=0755,size=64k", true, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    EXPECT_EQ("", InChild([&c]() -> std::string {
      fs::create_directories("/var/lib/velkarin");
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("vlk-state", "/var/lib/velkarin", "tmpfs", 0, c.options) != 0) {
        return std::string("cannot mount the folder");
      }
      if (c.area_before) ::mkdir(kDiskWorkArea, 0700);
      if (c.fill) {
        const int fd = ::creat("/var/lib/velkarin/filler", 0600);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
      }
      if (c.area_before && std::string(c.options).find("size") == std::string::npos &&
          ::mount(nullptr, "/var/lib/velkarin", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return std::string("cannot make the folder read-only");
      }
      test_support::ClearLog();
      std::error_code ec;
      ChooseWorkArea(ec);
      if (ec != std::error_code(c.error, std::generic_category())) {
        return "ended with " + ec.message();
      }
      if (WorkDirRoot() != kTmpWorkArea) return "works in " + WorkDirRoot().string();
      if (ModeText(kTmpWorkArea) != "0 448 dir") return "fall-back is " + ModeText(kTmpWorkArea);
      std::error_code open;
      base::UniqueFd fd = OpenOwnDir(WorkDirRoot(), open);
      if (open) return "fall-back refused: " + open.message() + "\n" + test_support::LogText();
      if (Count(kLine) != 0) return "said it is on disk:\n" + test_support::LogText();
      return std::string();
    }));
  }
}

// What a killed run left in a work directory goes at the start of the next run, with a line for
// each thing removed; a file that stays staged after its component's Install (the server list,
// the object list, the sandbox signature), found whole at its own name, stays with it, and so
// does nothing else. A file of a class whose Install removes it is what a killed run left.
TEST_F(WorkArea, TheSweepKeepsAFileThatStaysStagedAndNothingElse) {
  const fs::path area = kTmpWorkArea;
  const fs::path qobi = area / "00000000QOBI00000";
  const fs::path list = qobi / "qobi.conf";
  const fs::path partial = qobi / ".qobi.conf.AbC123";
  auto write = [](const fs::path& path, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "Address=192.0.2.1:8890|TimeZone=-5\n";
    ::chmod(path.c_str(), mode);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<fs::path> kept;     // each a file, its bytes as written
    std::vector<fs::path> removed;  // each with its line
  };
  const Case cases[] = {
      {"a whole list", [&] { write(list, 0600); }, {list}, {}},
      {"a whole list and a partial copy beside it",
       [&] {
         write(list, 0600);
         write(partial, 0600);
       },
       {list},
       {partial}},
      {"a partial copy alone", [&] { write(partial, 0600); }, {}, {qobi}},
      {"an empty directory", [&] { fs::create_directories(qobi); }, {}, {qobi}},
      {"a link at the list's name",
       [&] {
         write("/tmp/vlk-target", 0600);
         fs::create_directories(qobi);
         fs::create_symlink("/tmp/vlk-target", list);
       },
       {"/tmp/vlk-target"},
       {qobi}},
      {"a list with a second name",
       [&] {
         write(list, 0600);
         fs::create_hard_link(list, "/tmp/vlk-target");
       },
       {"/tmp/vlk-target"},
       {qobi}},
      {"a list that others may write", [&] { write(list, 0666); }, {}, {qobi}},
      {"a folder at the list's name", [&] { fs::create_directories(list); }, {}, {qobi}},
      {"another class's file", [&] { write(qobi / "zove.info", 0600); }, {}, {qobi}},
      {"the object list and the sandbox signature",
       [&] {
         write(area / "01000000ZOVE00000" / "zove.info", 0600);
         write(area / "07002000SABX00000" / "vir_sandbox_sig", 0600);
       },
       {area / "01000000ZOVE00000" / "zove.info", area / "07002000SABX00000" / "vir_sandbox_sig"},
       {}},
      {"a signature its Install would have removed",
       [&] { write(area / "07002000VVDB04000" / "vir_high", 0600); },
       {},
       {area / "07002000VVDB04000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    std::error_code ignored;
    fs::remove("/tmp/vlk-target", ignored);
    fs::create_directories(area);
    ::chmod(area.c_str(), 0700);
    c.make();
    test_support::ClearLog();

    RemoveStagedLeftovers(area, &StagedFileThatStays);

    for (const fs::path& path : c.kept) {
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ("Address=192.0.2.1:8890|TimeZone=-5\n",
                std::string(std::istreambuf_iterator<char>(in), {}))
          << path;
    }
    for (const fs::path& path : c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
      EXPECT_EQ(1, Count("Removed what an earlier run left: " + path.string())) << path;
    }
    EXPECT_EQ(c.removed.size(), test_support::LoggedLines().size()) << test_support::LogText();
    if (!c.kept.empty() && c.kept.front().parent_path() == qobi) {
      EXPECT_EQ(std::vector<fs::path>{list}, std::vector<fs::path>(fs::directory_iterator(qobi),
                                                                   fs::directory_iterator()));
    }
  }
  std::error_code ignored;
  fs::remove("/tmp/vlk-target", ignored);
}

}  // namespace
}  // namespace update::component
