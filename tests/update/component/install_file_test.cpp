// Replacing installed files through a checked, flushed temporary file and a rename.
#include "component/install_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_fixture.h"
#include "support/files.h"

// The program's own open is wrapped here (the real call still runs): a test can act in the instant
// after a new file was created exclusively, before its creator takes the next step.
namespace {
std::function<void(const char*)>* after_exclusive_create = nullptr;
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  using Fn = int (*)(const char*, int, ...);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const int fd = real(path, flags, mode);
  if (fd >= 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && after_exclusive_create) {
    const auto act = std::exchange(after_exclusive_create, nullptr);
    (*act)(path);
  }
  return fd;
}

namespace update::component {
namespace {

namespace fs = std::filesystem;
using test_support::Exists;
using test_support::NamesIn;
using test_support::ReadFile;
using test_support::WriteFile;
using ::testing::IsEmpty;

const fs::path kDir = "/opt/velkarin/install-test";
const fs::path kTarget = kDir / "target";
const fs::path kSource = "/tmp/install-source";

mode_t Mode(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class InstallFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    WriteFile(kSource, "new content");
    chmod(kSource.c_str(), 0600);
  }
};

// An installed file gets the one fixed mode, whatever the mode of its source, of the file it
// replaces and of the umask the program inherited: a source or an old file writable by others
// must not make the installed engine so.
TEST_F(InstallFileTest, InstalledFileGetsTheFixedMode) {
  ASSERT_EQ(kInstalledMode, 0644u);
  const struct {
    mode_t source;
    mode_t target;  // 0: no installed file yet
    mode_t umask;
  } cases[] = {
      {0600, 0, 022}, {0666, 0, 0},    {0755, 0, 077}, {0600, 0666, 0},
      {0644, 0600, 022}, {0644, 0755, 0}, {0666, 0640, 077},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "source " << c.source << " target " << c.target
                                    << " umask " << c.umask);
    fs::remove(kTarget);
    ASSERT_EQ(chmod(kSource.c_str(), c.source), 0);
    if (c.target != 0) {
      WriteFile(kTarget, "old");
      ASSERT_EQ(chmod(kTarget.c_str(), c.target), 0);
    }
    const mode_t old_mask = umask(c.umask);
    std::error_code ec;
    InstallFile(kSource, kTarget, ec);
    umask(old_mask);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(ReadFile(kTarget), "new content");
    EXPECT_EQ(Mode(kTarget), kInstalledMode);
    EXPECT_THAT(NamesIn(kDir), ::testing::ElementsAre("target"));
    EXPECT_EQ(ReadFile(kSource), "new content");
  }
}

TEST_F(InstallFileTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  WriteFile(kTarget, "old");
  std::error_code ec;
  InstallFile("/tmp/no-such-source", kTarget, ec);
  EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
  InstallFile(kSource, kDir / "missing-dir" / "target", ec);
  EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(ReadFile(kTarget), "old");
  EXPECT_THAT(NamesIn(kDir), ::testing::ElementsAre("target"));
}

// A full file system shows in a checked write: the installed file stays whole and the partial
// temporary file goes.
TEST_F(InstallFileTest, FullDisk) {
  const fs::path small = kDir / "small";
  fs::create_directories(small);
  ASSERT_EQ(mount("small", small.c_str(), "tmpfs", 0, "size=64k"), 0);
  WriteFile(small / "target", "old");
  WriteFile(kSource, std::string(1 << 20, 'x'));
  std::error_code ec;
  InstallFile(kSource, small / "target", ec);
  EXPECT_EQ(ec, std::error_code(ENOSPC, std::generic_category()));
  EXPECT_EQ(ReadFile(small / "target"), "old");
  EXPECT_THAT(NamesIn(small), ::testing::ElementsAre("target"));
  umount(small.c_str());
}

// Leaves the copy of a writer killed before its rename, complete and with the target's
// permissions; returns its name.
std::string LeaveKilledWritersCopy() {
  const pid_t child = fork();
  if (child == 0) {
    TempFile temp;
    std::error_code ec;
    temp.Write(kSource, kTarget, ec);
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSIGNALED(status)) return "";
  for (const std::string& name : NamesIn(kDir)) {
    if (name != "target") return name;
  }
  return "";
}

// A process killed between the written temporary file and the rename leaves the old file; the
// leftover does not block the next installation.
TEST_F(InstallFileTest, KilledBeforeTheRename) {
  WriteFile(kTarget, "old");
  const std::string leftover = LeaveKilledWritersCopy();
  ASSERT_FALSE(leftover.empty());
  EXPECT_EQ(ReadFile(kTarget), "old");
  ASSERT_EQ(NamesIn(kDir).size(), 2u);
  EXPECT_EQ(leftover.rfind(".target.", 0), 0u);
  EXPECT_EQ(ReadFile(kDir / leftover), "new content");

  // The next installation of the same target takes the left-over away.
  std::error_code ec;
  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(ReadFile(kTarget), "new content");
  EXPECT_THAT(NamesIn(kDir), ::testing::ElementsAre("target"));
}

// Only the writer's own left-overs go: regular files named exactly "." + name + "." + 20 letters
// or digits that no live writer holds. Every look-alike stays, and so does what a symbolic link
// points to.
TEST_F(InstallFileTest, LeftoversOfTheSameNameOnly) {
  WriteFile(kTarget, "old");
  const std::string suffix = "Ab3dEf6hIj9lMn2pQr5t";
  ASSERT_EQ(suffix.size(), 20u);
  const std::vector<std::string> leftovers = {".target." + suffix, ".target.00000000000000000000",
                                              ".target.zzzzzzzzzzzzzzzzzzzz"};
  for (const std::string& name : leftovers) WriteFile(kDir / name, "partial");
  chmod((kDir / leftovers[1]).c_str(), 0);

  const fs::path outside = "/tmp/install-outside";
  WriteFile(outside, "keep me");
  const std::vector<std::string> survivors = {
      ".target." + suffix.substr(1),        // one character short
      ".target." + suffix + "x",            // one character long
      ".target.Ab3dEf6hIj9lMn2pQr5-",       // a character the writer never uses
      ".target.Ab3dEf6hIj9lMn2pQr5.",
      "target." + suffix,                   // no leading dot
      "..target." + suffix,
      ".targe." + suffix,                   // another name
      ".target2." + suffix,
      ".other." + suffix,
      "target",
  };
  for (const std::string& name : survivors) {
    if (name != "target") WriteFile(kDir / name, name);
  }
  const std::string dir_name = ".target.DDDDDDDDDDDDDDDDDDDD";
  const std::string link_name = ".target.LLLLLLLLLLLLLLLLLLLL";
  const std::string dangling_name = ".target.NNNNNNNNNNNNNNNNNNNN";
  const std::string fifo_name = ".target.FFFFFFFFFFFFFFFFFFFF";
  fs::create_directories(kDir / dir_name);
  WriteFile(kDir / dir_name / "inside", "x");
  fs::create_symlink(outside, kDir / link_name);
  fs::create_symlink("/tmp/no-such-file", kDir / dangling_name);
  ASSERT_EQ(mkfifo((kDir / fifo_name).c_str(), 0600), 0);

  // A writer of the same target that is still at work, in this process.
  TempFile live;
  std::error_code ec;
  live.Write(kSource, kTarget, ec);
  ASSERT_FALSE(ec);

  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadFile(kTarget), "new content");

  std::vector<std::string> expected = survivors;
  expected.insert(expected.end(), {dir_name, link_name, dangling_name, fifo_name,
                                   live.path().filename().string()});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(NamesIn(kDir), expected);
  for (const std::string& name : survivors) {
    if (name != "target") {
      EXPECT_EQ(ReadFile(kDir / name), name);
    }
  }
  EXPECT_EQ(ReadFile(kDir / dir_name / "inside"), "x");
  EXPECT_EQ(ReadFile(kDir / link_name), "keep me");
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_TRUE(fs::is_symlink(kDir / dangling_name));
}

// Starts a process that runs hold, reports the character hold returns and then keeps whatever
// hold left open until it is killed. Returns the process id; *result is 0 when nothing came.
pid_t StartHolder(const std::function<char()>& hold, char* result) {
  *result = 0;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    const char done = hold();
    if (write(ready[1], &done, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  if (child > 0 && read(ready[0], result, 1) != 1) *result = 0;
  close(ready[0]);
  return child;
}

// A writer in another process keeps its temporary file while it lives; once it is killed the file
// is a left-over, and the next installation removes it.
TEST_F(InstallFileTest, LiveWriterInAnotherProcessKeepsItsFile) {
  WriteFile(kTarget, "old");
  char done = 0;
  const pid_t child = StartHolder(
      [] {
        auto* temp = new TempFile;  // lives until the process is killed
        std::error_code ec;
        temp->Write(kSource, kTarget, ec);
        return ec ? 'e' : 'w';
      },
      &done);
  ASSERT_GT(child, 0);
  ASSERT_EQ(done, 'w');
  const auto with_writer = NamesIn(kDir);
  ASSERT_EQ(with_writer.size(), 2u);

  std::error_code ec;
  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(NamesIn(kDir), with_writer);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec);
  EXPECT_THAT(NamesIn(kDir), ::testing::ElementsAre("target"));
}

// A writer with its own prefix clears the left-overs of that prefix, not those of the default one.
TEST_F(InstallFileTest, PrefixedLeftovers) {
  const std::string suffix = "Ab3dEf6hIj9lMn2pQr5t";
  WriteFile(kDir / ("target." + suffix), "partial");
  WriteFile(kDir / (".target." + suffix), "partial");
  TempFile temp;
  std::error_code ec;
  temp.Write(kSource, kTarget, ec, "target.");
  ASSERT_FALSE(ec);
  EXPECT_FALSE(Exists(kDir / ("target." + suffix)));
  EXPECT_TRUE(Exists(kDir / (".target." + suffix)));
}

TEST_F(InstallFileTest, TemporaryNamesAreRandomAndPrefixed) {
  TempFile a, b;
  std::error_code ec;
  a.Write(kSource, kTarget, ec, "target.");
  ASSERT_FALSE(ec);
  b.Write(kSource, kTarget, ec, "target.");
  ASSERT_FALSE(ec);
  EXPECT_NE(a.path(), b.path());
  const std::string name = a.path().filename().string();
  EXPECT_EQ(name.rfind("target.", 0), 0u);
  EXPECT_EQ(name.size(), std::string("target.").size() + 20);
  EXPECT_TRUE(Exists(a.path()));
}

bool ReadLock(int fd, int command) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, command, &lock) == 0;
}

// A user who may only read a left-over holds it open with a lock that needs no write access: the
// left-over is still no live writer's file, and the next installation removes it.
TEST_F(InstallFileTest, LeftoverLockedByAnotherUserWhoCanOnlyReadIt) {
  struct LockCase {
    const char* name;
    bool (*lock)(int fd);
  };
  const LockCase cases[] = {
      {"shared flock", [](int fd) { return flock(fd, LOCK_SH | LOCK_NB) == 0; }},
      {"process read lock", [](int fd) { return ReadLock(fd, F_SETLK); }},
      {"open-file read lock", [](int fd) { return ReadLock(fd, F_OFD_SETLK); }},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kTarget, "old");
    chmod(kTarget.c_str(), 0644);
    const std::string leftover = LeaveKilledWritersCopy();
    ASSERT_FALSE(leftover.empty());
    ASSERT_EQ(Mode(kDir / leftover), 0644u);

    // The holder may read the copy but not write it, and keeps its lock until it is killed.
    char done = 0;
    const pid_t holder = StartHolder(
        [&] {
          if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 'u';
          const int fd = ::open((kDir / leftover).c_str(), O_RDONLY);
          if (fd < 0 || ::open((kDir / leftover).c_str(), O_WRONLY) >= 0) return 'o';
          return c.lock(fd) ? 'l' : 'e';
        },
        &done);
    ASSERT_GT(holder, 0);

    std::error_code ec;
    InstallFile(kSource, kTarget, ec);
    EXPECT_FALSE(ec) << ec.message();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(done, 'l');
    EXPECT_EQ(ReadFile(kTarget), "new content");
    EXPECT_THAT(NamesIn(kDir), ::testing::ElementsAre("target"));
  }
}

// Another writer's clean-up removes a new temporary file in the instant between its exclusive
// creation and its lock. The writer must not fill a file that no name leads to: it takes a new
// name, and its installation goes through.
TEST_F(InstallFileTest, CleanUpOfAnotherWriterBetweenCreateAndLock) {
  WriteFile(kTarget, "old");
  const fs::path other_source = "/tmp/install-other-source";
  WriteFile(other_source, "other content");
  std::error_code other_ec;
  std::string created;
  std::function<void(const char*)> other_writer = [&](const char* path) {
    created = path;
    InstallFile(other_source, kTarget, other_ec);
  };
  after_exclusive_create = &other_writer;
  TempFile temp;
  std::error_code ec;
  temp.Write(kSource, kTarget, ec);
  after_exclusive_create = nullptr;
  ASSERT_FALSE(ec) << ec.message();
  // The other writer ran in the window and took the first new file for a left-over.
  ASSERT_FALSE(created.empty());
  EXPECT_FALSE(other_ec) << other_ec.message();
  EXPECT_FALSE(Exists(created));
  EXPECT_EQ(ReadFile(kTarget), "other content");

  temp.Commit(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadFile(kTarget), "new content");
  EXPECT_THAT(NamesIn(kDir), ::testing::ElementsAre("target"));
}

TEST_F(InstallFileTest, RemoveOrWarn) {
  test_support::Log log;
  fs::create_directories(kDir / "work" / "sub");
  RemoveOrWarn(kDir / "work");
  RemoveOrWarn(kDir / "never-there");
  EXPECT_FALSE(Exists(kDir / "work"));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace update::component
