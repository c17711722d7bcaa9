// Staging by moving the received file: a rename on one file system (the very inode staged, no
// copy), a checked copy across file systems, and what either leaves behind when it fails or when
// the process is killed while it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "component/av.h"
#include "component/stage.h"
#include "component/work_dir.h"
#include "support/component_staging.h"
#include "support/files.h"
#include "write_file_atomic.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::Received;

// A file system of its own, so that a file there is on another one than the work area.
class OtherFileSystem {
 public:
  explicit OtherFileSystem(fs::path dir, const char* options = nullptr) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("vlk-other", dir_.c_str(), "tmpfs", 0, options) == 0;
  }
  OtherFileSystem(const OtherFileSystem&) = delete;
  OtherFileSystem& operator=(const OtherFileSystem&) = delete;
  ~OtherFileSystem() {
    if (mounted_) ::umount(dir_.c_str());
    std::error_code ignored;
    fs::remove(dir_, ignored);
  }
  bool mounted() const { return mounted_; }
  // A file holding data there, mode 0600.
  fs::path File(const std::string& name, const std::string& data) const {
    const fs::path path = dir_ / name;
    test_support::WriteFile(path, data);
    ::chmod(path.c_str(), 0600);
    return path;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

struct stat StatOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

// Data larger than one pass of the copy, with every byte value.
std::string LargeData() {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  return data;
}

class Stage : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    std::error_code ignored;
    fs::remove_all("/tmp/.velkarin", ignored);
    fs::remove_all("/tmp/vlk-received", ignored);
  }
  const fs::path dir_ = fs::path(kTmpWorkArea) / "stage-test";
};

TEST_F(Stage, RenamesTheReceivedFileItself) {
  const fs::path received = Received(LargeData());
  ::chmod(received.c_str(), 0644);
  const struct stat before = StatOf(received);

  std::error_code ec;
  StageData(dir_, "staged", received, ec);
  ASSERT_FALSE(ec) << ec.message();

  const struct stat after = StatOf(dir_ / "staged");
  EXPECT_EQ(before.st_dev, after.st_dev);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(S_IFREG | 0600u, after.st_mode);
  EXPECT_FALSE(fs::exists(received));
  EXPECT_EQ(LargeData(), ReadFile(dir_ / "staged"));
}

TEST_F(Stage, DeltasAreMovedToo) {
  const fs::path first = Received("first");
  const fs::path second = Received("second");
  const ino_t first_inode = StatOf(first).st_ino;
  const ino_t second_inode = StatOf(second).st_ino;

  AVMainSignatureDelta delta;
  for (const fs::path& received : {first, second}) {
    std::error_code ec;
    delta.AddData(received, ec);
    ASSERT_FALSE(ec) << received << ": " << ec.message();
  }

  const fs::path dir = WorkDir<AVMainSignatureDelta>();
  EXPECT_EQ(first_inode, StatOf(dir / "0").st_ino);
  EXPECT_EQ(second_inode, StatOf(dir / "1").st_ino);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(Stage, CopiesAcrossFileSystemsAndRemovesTheSource) {
  OtherFileSystem other("/tmp/vlk-other");
  ASSERT_TRUE(other.mounted());
  for (const std::string& data : {std::string(), std::string("\0a\0\xff", 4), LargeData()}) {
    SCOPED_TRACE(data.size());
    const fs::path received = other.File("received", data);
    std::error_code ec;
    StageData(dir_, "staged", received, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(data, ReadFile(dir_ / "staged"));
    EXPECT_EQ(S_IFREG | 0600u, StatOf(dir_ / "staged").st_mode);
    EXPECT_NE(StatOf(dir_).st_dev, StatOf("/tmp/vlk-other").st_dev);
    EXPECT_FALSE(fs::exists(received));
  }
}

TEST_F(Stage, ShortCopyLeavesNoStagedFileAndKeepsTheSource) {
  OtherFileSystem other("/tmp/vlk-other");
  ASSERT_TRUE(other.mounted());
  const fs::path received = other.File("received", std::string(10000, 'x'));
  std::error_code ec;
  EmptyStageDir(dir_, ec);
  ASSERT_FALSE(ec);
  {
    // The kernel refuses the copy part-way, as a full disk would.
    test_support::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    StageFile(dir_, "staged", received, ec);
    ASSERT_TRUE(limit.Lift());
  }
  ASSERT_TRUE(ec);
  EXPECT_EQ(std::error_code(EFBIG, std::generic_category()), ec);
  EXPECT_EQ(std::vector<std::string>{}, test_support::NamesIn(dir_));
  EXPECT_EQ(std::string(10000, 'x'), ReadFile(received));
}

TEST_F(Stage, FullDiskInTheCopyIsNoSpace) {
  OtherFileSystem other("/tmp/vlk-other");
  OtherFileSystem small("/tmp/vlk-small", "size=64k");
  ASSERT_TRUE(other.mounted());
  ASSERT_TRUE(small.mounted());
  const fs::path received = other.File("received", std::string(1 << 20, 'x'));
  std::error_code ec;
  StageFile("/tmp/vlk-small", "staged", received, ec);
  EXPECT_EQ(std::error_code(ENOSPC, std::generic_category()), ec);
  EXPECT_EQ(std::vector<std::string>{}, test_support::NamesIn("/tmp/vlk-small"));
  EXPECT_TRUE(fs::exists(received));
}

// A process killed while it writes a staged file leaves nothing at the file's name: the bytes go
// to a temporary name, and only a whole file is renamed to its own. What the next run finds at
// the name is therefore complete; what it finds at any other is what a killed run left. The kill
// comes from the kernel in the middle of a write (SIGXFSZ at a file size limit, its default
// action), after the first 4096 bytes.
TEST_F(Stage, KilledWhileWritingLeavesOnlyATemporaryName) {
  OtherFileSystem other("/tmp/vlk-other");
  ASSERT_TRUE(other.mounted());
  const std::string data(10000, 'x');
  const fs::path received = other.File("received", data);
  const struct {
    const char* name;
    std::function<void(std::error_code&)> stage;
    // Whether a name is the temporary name that writer gives the file "staged".
    std::function<bool(const std::string&)> temporary;
  } cases[] = {
      {"copy across file systems",
       [&](std::error_code& ec) { StageData(dir_, "staged", received, ec); },
       [](const std::string& name) { return name.rfind(".staged.", 0) == 0; }},
      {"bytes held in memory", [&](std::error_code& ec) { StageBytes(dir_, "staged", data, ec); },
       [](const std::string& name) { return base::IsWriteFileAtomicTemp(name, "staged"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      const rlimit small{4096, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
      std::error_code ec;
      c.stage(ec);
      ::_exit(ec ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended with " << WEXITSTATUS(status);
    ASSERT_EQ(SIGXFSZ, WTERMSIG(status));

    const std::vector<std::string> names = test_support::NamesIn(dir_);
    ASSERT_EQ(1u, names.size());
    EXPECT_NE("staged", names[0]);
    EXPECT_TRUE(c.temporary(names[0])) << names[0];
    EXPECT_EQ(4096u, fs::file_size(dir_ / names[0]));
  }
}

// What is not a regular file of its own is not staged, and nothing is left behind.
TEST_F(Stage, RefusesWhatIsNoReceivedFile) {
  std::error_code ec;
  EmptyStageDir(dir_, ec);
  ASSERT_FALSE(ec);
  const fs::path target = Received("target");
  const fs::path link = "/tmp/vlk-received/link";
  fs::create_symlink(target, link);
  const fs::path folder = "/tmp/vlk-received/folder";
  fs::create_directories(folder);

  const struct {
    fs::path received;
    int error;
  } cases[] = {{link, ELOOP}, {folder, EINVAL}, {"/tmp/vlk-received/missing", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    StageFile(dir_, "staged", c.received, ec);
    EXPECT_EQ(std::error_code(c.error, std::generic_category()), ec);
    EXPECT_FALSE(test_support::Exists(dir_ / "staged"));
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ("target", ReadFile(target));
}

// The sandbox signature arrives in memory and is written as before.
TEST_F(Stage, BytesAreWrittenWhole) {
  std::error_code ec;
  StageBytes(dir_, "staged", LargeData(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(LargeData(), ReadFile(dir_ / "staged"));
  EXPECT_EQ(S_IFREG | 0600u, StatOf(dir_ / "staged").st_mode);
}

}  // namespace
}  // namespace update::component
