// Replacing installed files through a checked, flushed temporary file and a rename.
#include "component/install_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "engine_fixture.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;
using engines_test::Exists;
using engines_test::ReadFile;
using engines_test::WriteFile;
using ::testing::IsEmpty;

const fs::path kDir = "/opt/velkarin/install-test";
const fs::path kTarget = kDir / "target";
const fs::path kSource = "/tmp/install-source";

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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

TEST_F(InstallFileTest, ReplacesKeepingTheInstalledPermissions) {
  WriteFile(kTarget, "old");
  chmod(kTarget.c_str(), 0640);
  std::error_code ec;
  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadFile(kTarget), "new content");
  EXPECT_EQ(Mode(kTarget), 0640u);
  EXPECT_THAT(Entries(kDir), ::testing::ElementsAre("target"));
  EXPECT_EQ(ReadFile(kSource), "new content");
}

TEST_F(InstallFileTest, NewFileTakesTheSourcePermissions) {
  std::error_code ec;
  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Mode(kTarget), 0600u);
}

TEST_F(InstallFileTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  WriteFile(kTarget, "old");
  std::error_code ec;
  InstallFile("/tmp/no-such-source", kTarget, ec);
  EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
  InstallFile(kSource, kDir / "missing-dir" / "target", ec);
  EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(ReadFile(kTarget), "old");
  EXPECT_THAT(Entries(kDir), ::testing::ElementsAre("target"));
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
  EXPECT_THAT(Entries(small), ::testing::ElementsAre("target"));
  umount(small.c_str());
}

// A process killed between the written temporary file and the rename leaves the old file; the
// leftover does not block the next installation.
TEST_F(InstallFileTest, KilledBeforeTheRename) {
  WriteFile(kTarget, "old");
  const pid_t child = fork();
  if (child == 0) {
    TempFile temp;
    std::error_code ec;
    temp.Write(kSource, kTarget, ec);
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadFile(kTarget), "old");
  const auto after_kill = Entries(kDir);
  ASSERT_EQ(after_kill.size(), 2u);
  EXPECT_EQ(after_kill[0].rfind(".target.", 0), 0u);
  EXPECT_EQ(ReadFile(kDir / after_kill[0]), "new content");

  // The next installation of the same target takes the left-over away.
  std::error_code ec;
  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(ReadFile(kTarget), "new content");
  EXPECT_THAT(Entries(kDir), ::testing::ElementsAre("target"));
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
  EXPECT_EQ(Entries(kDir), expected);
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

// A writer in another process keeps its temporary file while it lives; once it is killed the file
// is a left-over, and the next installation removes it.
TEST_F(InstallFileTest, LiveWriterInAnotherProcessKeepsItsFile) {
  WriteFile(kTarget, "old");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    TempFile temp;
    std::error_code ec;
    temp.Write(kSource, kTarget, ec);
    const char done = ec ? 'e' : 'w';
    if (write(ready[1], &done, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  ASSERT_EQ(done, 'w');
  const auto with_writer = Entries(kDir);
  ASSERT_EQ(with_writer.size(), 2u);

  std::error_code ec;
  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Entries(kDir), with_writer);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec);
  EXPECT_THAT(Entries(kDir), ::testing::ElementsAre("target"));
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

TEST_F(InstallFileTest, RemoveOrWarn) {
  engines_test::Log log;
  fs::create_directories(kDir / "work" / "sub");
  RemoveOrWarn(kDir / "work");
  RemoveOrWarn(kDir / "never-there");
  EXPECT_FALSE(Exists(kDir / "work"));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace update::component
