// Replacing installed files through a checked, flushed temporary file and a rename.
#include "component/install_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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

  std::error_code ec;
  InstallFile(kSource, kTarget, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(ReadFile(kTarget), "new content");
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
