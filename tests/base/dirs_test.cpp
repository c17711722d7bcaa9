// Directories, file helpers and the desktop user's runtime directory, at the real paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "c_ptr.h"
#include "file_util.h"
#include "test_util.h"
#include "user_runtime.h"
#include "vlkc_dirs.h"

using testutil::Exists;
using testutil::ModeOf;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

constexpr uid_t kNobody = 65534;

// A path the library made with malloc.
using Text = base::CPtr<char, free>;

struct stat LstatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

void Sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

std::string CapturedStderr(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

const struct {
  const char* path;
  mode_t mode;
} kRootDirs[] = {
    {"/tmp/.velkarin", 0750},          {"/var/run/velkarin", 0751},
    {"/var/run/velkarin/hosts", 0751}, {"/var/run/velkarin/public", 0751},
    {"/var/lib/velkarin", 0755},
};

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sh("rm -rf /tmp/.velkarin /var/run/velkarin /var/lib/velkarin /tmp/outside /tmp/t");
    Sh("mkdir -p /tmp/outside && echo keep > /tmp/outside/file");
  }
  static void ExpectRootDirs() {
    for (const auto& d : kRootDirs) {
      struct stat st = LstatOf(d.path);
      EXPECT_EQ(st.st_mode, S_IFDIR | d.mode) << d.path;
      EXPECT_EQ(st.st_uid, 0u) << d.path;
    }
  }
};

TEST_F(DirsTest, RootDirectoriesGetExactModesWhateverTheUmask) {
  testutil::ScopedUmask mask(077);
  ASSERT_EQ(vlkc_setup_directories(), 0);
  ExpectRootDirs();
}

TEST_F(DirsTest, RightDirectoriesAreKeptWithTheirContents) {
  ASSERT_EQ(vlkc_setup_directories(), 0);
  WriteFile("/var/run/velkarin/update.pid", "1");
  ASSERT_EQ(vlkc_setup_directories(), 0);
  EXPECT_EQ(ReadFile("/var/run/velkarin/update.pid"), "1");
  ExpectRootDirs();
}

// Another start may be working in a directory of ours: a wrong mode is set right in place, and
// what the directory holds stays, links as links.
TEST_F(DirsTest, OwnDirectoryWithAnotherModeKeepsItsContents) {
  const char* modes[] = {"0755", "0750", "0700", "01751", "02751"};
  for (const char* mode : modes) {
    ASSERT_EQ(vlkc_setup_directories(), 0);
    Sh("mkdir -p /var/run/velkarin/sub/deeper && echo x > /var/run/velkarin/sub/deeper/f && "
       "ln -sfn /tmp/outside /var/run/velkarin/link && echo 1 > /var/run/velkarin/update.pid");
    Sh(std::string("chmod ") + mode + " /var/run/velkarin /tmp/.velkarin");
    const ino_t before = LstatOf("/var/run/velkarin").st_ino;
    ASSERT_EQ(vlkc_setup_directories(), 0) << mode;
    ExpectRootDirs();
    EXPECT_EQ(LstatOf("/var/run/velkarin").st_ino, before) << mode;
    EXPECT_EQ(ReadFile("/var/run/velkarin/sub/deeper/f"), "x\n") << mode;
    EXPECT_EQ(ReadFile("/var/run/velkarin/update.pid"), "1\n") << mode;
    EXPECT_TRUE(S_ISLNK(LstatOf("/var/run/velkarin/link").st_mode)) << mode;
    EXPECT_EQ(ModeOf("/tmp/outside"), S_IFDIR | 0755u) << mode;
  }
}

// Names beside path that a fresh directory or a displaced entry may have been left under.
std::vector<std::string> LeftBeside(const std::string& path) {
  std::vector<std::string> left;
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash), prefix = path.substr(slash + 1) + ".";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.compare(0, prefix.size(), prefix) == 0) left.push_back(e.path());
  }
  return left;
}

// Another user's directory is swapped out in one step for a fresh one of ours and removed with
// what it holds, without following its links.
TEST_F(DirsTest, ForeignDirectoryIsSwappedOutAndRemoved) {
  for (const auto& d : kRootDirs) {
    ASSERT_EQ(vlkc_setup_directories(), 0);
    const std::string path = d.path;
    Sh("mkdir -p " + path + "/sub/deeper && echo x > " + path + "/sub/deeper/f && ln -s "
       "/tmp/outside " + path + "/link && ln -s /tmp/outside/file " + path + "/sub/flink");
    Sh("chown -R 65534 " + path);
    ASSERT_EQ(vlkc_setup_directories(), 0) << path;
    ExpectRootDirs();
    EXPECT_FALSE(Exists(path + "/sub")) << path;
    EXPECT_FALSE(Exists(path + "/link")) << path;
    EXPECT_EQ(LeftBeside(path), std::vector<std::string>()) << path;
    EXPECT_EQ(ReadFile("/tmp/outside/file"), "keep\n");
    EXPECT_EQ(ModeOf("/tmp/outside"), S_IFDIR | 0755u);
  }
}

TEST_F(DirsTest, OtherKindsOfEntryAreReplaced) {
  const char* setups[] = {
      "echo data > /tmp/.velkarin",
      "ln -s /tmp/outside /tmp/.velkarin",            // a link to a directory
      "ln -s /tmp/outside/file /tmp/.velkarin",       // a link to a file
      "ln -s /tmp/nowhere /tmp/.velkarin",            // a dangling link
      "mkfifo /tmp/.velkarin",
  };
  for (const char* setup : setups) {
    Sh("rm -rf /tmp/.velkarin");
    Sh(setup);
    ASSERT_EQ(vlkc_setup_directories(), 0) << setup;
    ExpectRootDirs();
    EXPECT_EQ(ReadFile("/tmp/outside/file"), "keep\n") << setup;
    EXPECT_EQ(ModeOf("/tmp/outside"), S_IFDIR | 0755u) << setup;
  }
}

// Claiming keeps what it displaces: every other kind of entry is moved aside whole, under a
// fresh name beside the path that the caller is given; a path that is free or already ours
// moves nothing.
TEST_F(DirsTest, ClaimMovesTheForeignEntryAsideWhole) {
  const struct {
    const char* setup;  // at /tmp/t
    bool moved;
  } cases[] = {
      {"", false},
      {"mkdir -m 0700 /tmp/t && echo mine > /tmp/t/f", false},
      {"mkdir -m 0755 /tmp/t && echo theirs > /tmp/t/f && chown -R 65534 /tmp/t", true},
      {"ln -s /tmp/outside /tmp/t", true},
      {"echo data > /tmp/t", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    Sh("rm -rf /tmp/t /tmp/t.*");
    if (*c.setup != '\0') Sh(c.setup);
    struct stat before = {};
    const bool existed = lstat("/tmp/t", &before) == 0;
    char aside[64];
    memset(aside, 'x', sizeof aside);
    EXPECT_EQ(CapturedStderr([&] { EXPECT_EQ(file_claim_dir("/tmp/t", 0751, aside, sizeof aside), 0); }),
              "");
    const struct stat now = LstatOf("/tmp/t");
    EXPECT_EQ(now.st_mode, S_IFDIR | 0751u);
    EXPECT_EQ(now.st_uid, 0u);
    if (!c.moved) {
      EXPECT_STREQ(aside, "");
      EXPECT_EQ(LeftBeside("/tmp/t"), std::vector<std::string>());
      if (existed) {
        EXPECT_EQ(ReadFile("/tmp/t/f"), "mine\n");
      }
      continue;
    }
    ASSERT_EQ(LeftBeside("/tmp/t"), std::vector<std::string>{aside});
    const struct stat moved = LstatOf(aside);
    EXPECT_EQ(moved.st_ino, before.st_ino);
    EXPECT_EQ(moved.st_mode, before.st_mode);
    EXPECT_EQ(moved.st_uid, before.st_uid);
    if (S_ISDIR(before.st_mode)) {
      EXPECT_EQ(ReadFile(std::string(aside) + "/f"), "theirs\n");
    }
    EXPECT_EQ(ReadFile("/tmp/outside/file"), "keep\n");
  }
  Sh("rm -rf /tmp/t /tmp/t.*");
}

// Starts released together onto missing directories: whichever puts a directory in place first,
// the others find it made and take it. A directory of another start is never removed: under a
// umask that makes a new directory's mode differ from the one wanted, a start could otherwise
// see another's directory before its mode was set, and remove it.
TEST_F(DirsTest, SimultaneousFirstStartsAllSucceed) {
  constexpr int kStarts = 32;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    testutil::ScopedUmask mask(round % 2 == 0 ? 022 : 077);
    Sh("rm -rf /tmp/.velkarin /var/run/velkarin /var/lib/velkarin");
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> starts;
    for (int i = 0; i < kStarts; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }
        _exit(vlkc_setup_directories() == 0 ? 0 : 1);
      }
      starts.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // opens the gate for all of them at once
    int failed = 0;
    for (pid_t pid : starts) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "round " << round;
    ExpectRootDirs();
  }
}

TEST_F(DirsTest, CreateOneDirReportsItsFailures) {
  EXPECT_EQ(CapturedStderr([] { EXPECT_EQ(file_create_one_dir("/tmp/t/missing/x", 0751), -1); }),
            "Failed to create structure: /tmp/t/missing/x [2]\n");
  Sh("echo f > /tmp/t");
  EXPECT_EQ(CapturedStderr([] { EXPECT_EQ(file_create_one_dir("/tmp/t/x", 0751), -1); }),
            "Failed to stat structure: /tmp/t/x [20]\n");
}

// A displaced entry that cannot be removed is reported and left under its fresh name; the
// directory at the path is made right all the same.
TEST_F(DirsTest, UnremovableDisplacedDirectoryIsReportedNotFatal) {
  // A mount point inside the tree lies on another file system: the walk leaves it, so its
  // parent cannot be removed.
  Sh("mkdir -p /tmp/t/sub/mnt && chown 65534 /tmp/t");
  ASSERT_EQ(mount("vlk-test", "/tmp/t/sub/mnt", "tmpfs", 0, nullptr), 0);
  Sh("echo inner > /tmp/t/sub/mnt/file");
  const std::string err =
      CapturedStderr([] { EXPECT_EQ(file_create_one_dir("/tmp/t", 0751), 0); });
  const std::vector<std::string> left = LeftBeside("/tmp/t");
  ASSERT_EQ(left.size(), 1u);
  // Each message on a line of its own.
  EXPECT_EQ(err, "Failed to delete " + left[0] + "/sub [39]\nFailed to remove structure: " +
                     left[0] + "\n");
  EXPECT_EQ(LstatOf("/tmp/t").st_mode, S_IFDIR | 0751u);
  EXPECT_EQ(LstatOf("/tmp/t").st_uid, 0u);
  EXPECT_EQ(ReadFile(left[0] + "/sub/mnt/file"), "inner\n");
  ASSERT_EQ(umount((left[0] + "/sub/mnt").c_str()), 0);
  Sh("rm -rf " + left[0]);
}

TEST(RmDir, RemovesTheTreeWithoutFollowingLinks) {
  Sh("rm -rf /tmp/rm /tmp/keep && mkdir -p /tmp/keep/d && echo k > /tmp/keep/d/f");
  Sh("mkdir -p /tmp/rm/a/b/c/d/e/f/g/h/i/j/k/l && echo x > /tmp/rm/a/b/c/d/e/f/g/h/i/j/k/l/f");
  Sh("ln -s /tmp/keep /tmp/rm/a/dirlink && ln -s /tmp/keep/d/f /tmp/rm/a/b/filelink");
  Sh("chmod 0 /tmp/rm/a/b/c");  // root removes it all the same
  EXPECT_EQ(file_rm_dir("/tmp/rm"), 0);
  EXPECT_FALSE(Exists("/tmp/rm"));
  EXPECT_EQ(ReadFile("/tmp/keep/d/f"), "k\n");

  // A link given as the path is removed itself.
  Sh("ln -s /tmp/keep /tmp/rm");
  EXPECT_EQ(file_rm_dir("/tmp/rm"), 0);
  EXPECT_FALSE(Exists("/tmp/rm"));
  EXPECT_EQ(ReadFile("/tmp/keep/d/f"), "k\n");

  EXPECT_EQ(CapturedStderr([] { EXPECT_EQ(file_rm_dir("/tmp/rm"), -1); }),
            "Failed to delete /tmp/rm [2]\n");
}

TEST(RmDir, DepthIsNotLimitedByDescriptors) {
  // Deeper than both the descriptor limit and PATH_MAX.
  constexpr int kDepth = 3000;
  Sh("rm -rf /tmp/deep && mkdir /tmp/deep");
  int fd = open("/tmp/deep", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sub, 0);
    close(fd);
    fd = sub;
  }
  ASSERT_EQ(mkdirat(fd, "leaf", 0755), 0);
  close(fd);

  struct rlimit old_limit, low = {64, 64};
  getrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int result = file_rm_dir("/tmp/deep");
  setrlimit(RLIMIT_NOFILE, &old_limit);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(Exists("/tmp/deep"));
}

TEST(RmDir, WideDirectoriesAreRemoved) {
  Sh("rm -rf /tmp/wide && mkdir /tmp/wide");
  for (int i = 0; i < 300; ++i) {
    const std::string d = "/tmp/wide/d" + std::to_string(i);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    WriteFile(d + "/f", "x");
    WriteFile("/tmp/wide/f" + std::to_string(i), "y");
  }
  EXPECT_EQ(file_rm_dir("/tmp/wide"), 0);
  EXPECT_FALSE(Exists("/tmp/wide"));
}

TEST(FileWriteString, WritesTheTextWithMode0600) {
  testutil::ScopedUmask mask(0);
  unlink("/tmp/ws");
  EXPECT_EQ(file_write_string("/tmp/ws", "hello"), 0);
  EXPECT_EQ(ReadFile("/tmp/ws"), "hello");
  EXPECT_EQ(ModeOf("/tmp/ws"), S_IFREG | 0600u);
  EXPECT_EQ(file_write_string("/tmp/ws", "hi"), 0);  // truncated first
  EXPECT_EQ(ReadFile("/tmp/ws"), "hi");
  EXPECT_EQ(file_write_string("/tmp/ws", ""), 0);
  EXPECT_EQ(ReadFile("/tmp/ws"), "");

  EXPECT_EQ(file_write_string(nullptr, "x"), -1);
  EXPECT_EQ(file_write_string("", "x"), -1);
  EXPECT_EQ(file_write_string("/tmp/ws", nullptr), -1);
  EXPECT_EQ(file_write_string("/tmp/no/such/dir", "x"), -2);
  EXPECT_EQ(file_write_string("/dev/full", "x"), -1);
}

TEST(FileCopy, CopiesWholeFilesAndReportsEachFailure) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7);
  WriteFile("/tmp/cp-from", data);
  EXPECT_EQ(file_copy("/tmp/cp-from", "/tmp/cp-to"), 0);
  EXPECT_EQ(ReadFile("/tmp/cp-to"), data);
  WriteFile("/tmp/cp-from", "short");
  EXPECT_EQ(file_copy("/tmp/cp-from", "/tmp/cp-to"), 0);
  EXPECT_EQ(ReadFile("/tmp/cp-to"), "short");

  EXPECT_EQ(file_copy("/tmp/no-such-file", "/tmp/cp-to"), -1);
  EXPECT_EQ(file_copy("/tmp/cp-from", "/tmp/no/such/dir"), -2);
  Sh("mkdir -p /tmp/cp-dir");
  EXPECT_EQ(file_copy("/tmp/cp-dir", "/tmp/cp-to"), -3);  // reading a directory fails
  EXPECT_EQ(file_copy("/tmp/cp-from", "/dev/full"), -4);
}

TEST(FileIsSetuid, OnlyRootOwnedSetuidFiles) {
  WriteFile("/tmp/su", "x");
  chmod("/tmp/su", 04755);
  EXPECT_EQ(file_is_setuid("/tmp/su"), 1);
  Sh("ln -sf /tmp/su /tmp/su-link");
  EXPECT_EQ(file_is_setuid("/tmp/su-link"), 1);
  ASSERT_EQ(chown("/tmp/su", kNobody, kNobody), 0);
  chmod("/tmp/su", 04755);
  EXPECT_EQ(file_is_setuid("/tmp/su"), 0);
  ASSERT_EQ(chown("/tmp/su", 0, 0), 0);
  chmod("/tmp/su", 0755);
  EXPECT_EQ(file_is_setuid("/tmp/su"), 0);
  EXPECT_EQ(file_is_setuid("/tmp/no-such-file"), 0);
}

// Waits until the process runs the program at path (after its chain of execs) with its
// environment in place, up to 10 s.
void WaitForExe(pid_t pid, const char* path) {
  char want[PATH_MAX];
  ASSERT_NE(realpath(path, want), nullptr) << path;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 1000; ++i) {
    char got[PATH_MAX + 1];
    ssize_t n = readlink((proc + "/exe").c_str(), got, PATH_MAX);
    if (n > 0 && std::string(got, static_cast<size_t>(n)) == want &&
        !ReadFile(proc + "/environ").empty())
      return;
    usleep(10000);
  }
  FAIL() << "process " << pid << " never ran " << path;
}

// Runtime directory lookup against real processes: copies of sleep at the tray's paths.
class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sh("mkdir -p /opt/velkarin && cp /bin/sleep /opt/velkarin/glimtab && "
       "cp /bin/sleep /opt/velkarin/glimtablauncher && chmod 0755 /opt/velkarin/glim*");
    Sh("rm -rf /run/user && mkdir -p /run/user");
  }
};

TEST_F(RuntimeDirTest, RootWithoutTrayHasNone) {
  EXPECT_EQ(vlkc_get_user_runtime_dir(), nullptr);
  EXPECT_EQ(vlkc_make_user_runtime_pathname("x"), nullptr);
  EXPECT_EQ(vlkc_get_glimtab_ipc(), nullptr);
  EXPECT_EQ(vlkc_find_pid_by_exe("/opt/velkarin/glimtab"), -1);
}

TEST_F(RuntimeDirTest, TrayProcessEnvironmentGivesIt) {
  testutil::Child tray({"/opt/velkarin/glimtab", "60"},
                       {"XDG_RUNTIME_DIR=/run/user/1000", "OTHER=1"});
  WaitForExe(tray.pid(), "/opt/velkarin/glimtab");
  EXPECT_EQ(vlkc_find_pid_by_exe("/opt/velkarin/glimtab"), tray.pid());
  EXPECT_EQ(vlkc_find_pid_by_exe("/opt/velkarin/glimta"), -1);  // exact match only

  Text dir(vlkc_read_runtime_dir_of_pid(tray.pid()));
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir.get(), "/run/user/1000");

  dir.reset(vlkc_get_user_runtime_dir());
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir.get(), "/run/user/1000");

  Text path(vlkc_make_user_runtime_pathname("tray.sock"));
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path.get(), "/run/user/1000/velkarin/tray.sock");
  path.reset(vlkc_make_user_runtime_pathname(nullptr));
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path.get(), "/run/user/1000/velkarin/");

  const Text ipc(vlkc_get_glimtab_ipc());
  ASSERT_NE(ipc, nullptr);
  EXPECT_STREQ(ipc.get(), "ipc:///run/user/1000/velkarin/7d2c94b0e6a1f35c8b0d2e4f6a9c1b73.ipc");
}

TEST_F(RuntimeDirTest, EnvironmentEntryMustMatchTheWholeName) {
  testutil::Child tray({"/opt/velkarin/glimtab", "60"},
                       {"XDG_RUNTIME_DIRX=/wrong", "XDG_RUNTIME_DIR=", "A=1"});
  WaitForExe(tray.pid(), "/opt/velkarin/glimtab");
  const Text dir(vlkc_read_runtime_dir_of_pid(tray.pid()));
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir.get(), "");  // an empty value is taken as it is
  EXPECT_EQ(vlkc_read_runtime_dir_of_pid(999999), nullptr);
}

// Runs argv as user 1000 without XDG_RUNTIME_DIR unless env sets it.
std::vector<std::string> AsUser1000(std::vector<std::string> argv) {
  std::vector<std::string> full = {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "/usr/bin/setpriv",
                                   "--reuid=1000", "--regid=1000", "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

TEST_F(RuntimeDirTest, LauncherOwnerLeadsToTheUsersProcesses) {
  testutil::Child launcher(AsUser1000({"/opt/velkarin/glimtablauncher", "60"}));
  WaitForExe(launcher.pid(), "/opt/velkarin/glimtablauncher");
  // No process of that user has the variable and no /run/user/1000: none.
  EXPECT_EQ(vlkc_get_user_runtime_dir(), nullptr);

  // The fallback directory of the launcher's owner.
  Sh("mkdir -p /run/user/1000");
  Text dir(vlkc_get_user_runtime_dir());
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir.get(), "/run/user/1000");

  // A process of that user with the variable wins over the fallback.
  testutil::Child other(
      AsUser1000({"/usr/bin/env", "XDG_RUNTIME_DIR=/custom/1000", "/bin/sleep", "60"}));
  WaitForExe(other.pid(), "/bin/sleep");
  dir.reset(vlkc_get_user_runtime_dir());
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir.get(), "/custom/1000");
}

TEST_F(RuntimeDirTest, UnprivilegedUserMakesItsOwnDirectory) {
  Sh("mkdir -p /run/user/1000 && chown 1000:1000 /run/user/1000 && chmod 0700 /run/user/1000");
  testutil::Result r = testutil::Run({BASE_HELPER, "as-user", "1000", "setup-dirs"},
                                     {"XDG_RUNTIME_DIR=/run/user/1000"});
  EXPECT_EQ(r.out, "0\n");
  struct stat st = LstatOf("/run/user/1000/velkarin");
  EXPECT_EQ(st.st_mode, S_IFDIR | 0751u);
  EXPECT_EQ(st.st_uid, 1000u);

  // Without the variable, the user's fallback directory under /run/user is found.
  const std::vector<std::string> unset = {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", BASE_HELPER};
  auto without_var = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = unset;
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv).out;
  };
  EXPECT_EQ(without_var({"as-user", "1000", "runtime-dir"}), "/run/user/1000\n");
  EXPECT_EQ(without_var({"as-user", "1001", "runtime-dir"}), "null\n");
  EXPECT_EQ(without_var({"as-user", "1001", "setup-dirs"}), "-1\n");
}

}  // namespace
