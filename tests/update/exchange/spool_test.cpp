// The spool of one exchange: a fresh locked directory per spool under the work area, the objects'
// files in it, everything gone with the spool, and what a killed run left removed by the next.
#include "exchange/spool.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "component/qobi.h"
#include "component/stage.h"
#include "component/work_dir.h"
#include "kzo/object.h"
#include "support/captured_log.h"
#include "support/files.h"
#include "vlkc_log.h"

// The descriptor flags of every directory the program opens for listing, seen as it is handed
// to fdopendir (this definition stands before the C library's for the program's calls).
std::vector<int> g_listed_fd_flags;

extern "C" DIR* fdopendir(int fd) {
  g_listed_fd_flags.push_back(::fcntl(fd, F_GETFD));
  using Real = DIR* (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdopendir"));
  return real(fd);
}

namespace update {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;

constexpr char kArea[] = "/tmp/vlk-area";

// An object as its header describes it, of the object ID firmware + type + "00000".
kzo::Object Described(const std::string& firmware, const std::string& type) {
  kzo::Object object;
  object.SetFirmware(firmware);
  object.SetType(type);
  object.SetVersion(std::string(20, '0'));
  return object;
}

kzo::Object Claimed() { return Described("00000000", "QOBI"); }

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode;
}

std::vector<std::string> Spools() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kArea)) names.push_back(entry.path().string());
  return names;
}

// The data written through a sink of the spool for `object`, then kept.
void WriteAndKeep(Spool& spool, kzo::Object& object, const std::string& data,
                  std::error_code& ec) {
  std::unique_ptr<kzo::PlainSink> sink = spool.Open(object, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(sink);
  sink->Write(data.data(), data.size() / 2, ec);
  ASSERT_FALSE(ec) << ec.message();
  sink->Write(data.data() + data.size() / 2, data.size() - data.size() / 2, ec);
  ASSERT_FALSE(ec) << ec.message();
  sink->Keep(object, ec);
}

// A run that made its spool and was then stopped dead: its process, killed on Kill().
class OtherRun {
 public:
  OtherRun() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      Spool spool;
      std::error_code ec;
      spool.Create(kArea, ec);
      const std::string dir = ec ? std::string() : spool.Dir().string();
      (void)!::write(fds[1], dir.data(), dir.size());
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) dir_.append(buffer, size_t(got));
    ::close(fds[0]);
  }
  OtherRun(const OtherRun&) = delete;
  OtherRun& operator=(const OtherRun&) = delete;
  ~OtherRun() { Kill(); }

  // Its spool; empty when it made none.
  const std::string& dir() const { return dir_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clean();
    fs::create_directories(kArea);
    ::chmod(kArea, 0700);
    test_support::ClearLog();
  }
  void TearDown() override { Clean(); }
  static void Clean() {
    ::umount(kArea);
    std::error_code ignored;
    fs::remove_all(kArea, ignored);
    fs::remove_all("/tmp/vlk-elsewhere", ignored);
  }
};

TEST_F(SpoolTest, EachSpoolIsAFreshPrivateDirectory) {
  Spool first;
  Spool second;
  for (Spool* spool : {&first, &second}) {
    std::error_code ec;
    spool->Create(kArea, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  EXPECT_NE(first.Dir(), second.Dir());
  for (const Spool* spool : {&first, &second}) {
    EXPECT_EQ(fs::path(kArea), spool->Dir().parent_path());
    EXPECT_EQ(0u, spool->Dir().filename().string().rfind("spool-", 0));
    EXPECT_EQ(S_IFDIR | 0700u, ModeOf(spool->Dir()));
  }
}

TEST_F(SpoolTest, ClaimedObjectsGoToFilesOfTheSpool) {
  Spool spool;
  std::error_code ec;
  spool.Create(kArea, ec);
  ASSERT_FALSE(ec);

  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131);
  kzo::Object first = Claimed();
  kzo::Object second = Claimed();
  ASSERT_NO_FATAL_FAILURE(WriteAndKeep(spool, first, large, ec));
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_NO_FATAL_FAILURE(WriteAndKeep(spool, second, "", ec));
  ASSERT_FALSE(ec) << ec.message();

  EXPECT_NE(first.DataFile(), second.DataFile());
  EXPECT_EQ(spool.Dir(), fs::path(first.DataFile()).parent_path());
  EXPECT_EQ(large.size(), first.DataSize());
  EXPECT_EQ(large, ReadFile(first.DataFile()));
  EXPECT_EQ(S_IFREG | 0600u, ModeOf(first.DataFile()));
  EXPECT_TRUE(first.Data().empty());
  EXPECT_EQ(0u, second.DataSize());
  EXPECT_EQ("", ReadFile(second.DataFile()));
}

TEST_F(SpoolTest, ParametersStayInMemoryAndUnclaimedObjectsNowhere) {
  Spool spool;
  std::error_code ec;
  spool.Create(kArea, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(nullptr, spool.Params());

  // The spool holds the text; the package's object keeps only its length.
  kzo::Object params = Described("00000000", "KZOR");
  ASSERT_NO_FATAL_FAILURE(WriteAndKeep(spool, params, "Result=0|\r\n\r\n", ec));
  ASSERT_FALSE(ec);
  ASSERT_NE(nullptr, spool.Params());
  EXPECT_EQ("Result=0|\r\n\r\n", spool.Params()->Data());
  EXPECT_EQ(13u, spool.Params()->DataSize());
  EXPECT_EQ("", params.Data());
  EXPECT_EQ("", params.DataFile());
  EXPECT_EQ(13u, params.DataSize());

  // The signature object and types no component knows are unpacked and checked, not stored.
  for (const kzo::Object& unclaimed : {Described("00000000", "VSIG"), Described("07002000", "ABCD")}) {
    EXPECT_EQ(nullptr, spool.Open(unclaimed, ec));
    EXPECT_FALSE(ec);
  }
  EXPECT_EQ(2u, spool.Unclaimed());
  EXPECT_TRUE(fs::is_empty(spool.Dir()));
}

// Of several parameter objects only the last is read: the text of each is let go as the next
// begins, so that the spool holds one text at a time however many a package carries. One past its
// bound is kept only in part and counted whole; one that fails leaves no text.
TEST_F(SpoolTest, OneParameterTextAtATime) {
  Spool spool;
  std::error_code ec;
  spool.Create(kArea, ec);
  ASSERT_FALSE(ec);
  kzo::Object first = Described("00000000", "KZOR");
  ASSERT_NO_FATAL_FAILURE(WriteAndKeep(spool, first, "First=1\r\n\r\n", ec));
  ASSERT_FALSE(ec);

  const std::string long_text(Spool::kMaxParamsSize + 10, 'p');
  kzo::Object second = Described("00000000", "KZOR");
  std::unique_ptr<kzo::PlainSink> sink = spool.Open(second, ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(sink);
  EXPECT_EQ(nullptr, spool.Params()) << "the first text is held after the second began";
  sink->Write(long_text.data(), long_text.size(), ec);
  ASSERT_FALSE(ec);
  sink->Keep(second, ec);
  ASSERT_FALSE(ec);
  ASSERT_NE(nullptr, spool.Params());
  EXPECT_EQ(long_text.substr(0, Spool::kMaxParamsSize), spool.Params()->Data());
  EXPECT_EQ(long_text.size(), spool.Params()->DataSize());
  EXPECT_EQ(long_text.size(), second.DataSize());
  EXPECT_EQ("", second.Data());

  {
    kzo::Object failed = Described("00000000", "KZOR");
    std::unique_ptr<kzo::PlainSink> failing = spool.Open(failed, ec);
    ASSERT_TRUE(failing);
    failing->Write("Third=3", 7, ec);
    ASSERT_FALSE(ec);
  }
  EXPECT_EQ(nullptr, spool.Params());

  ASSERT_NO_FATAL_FAILURE(WriteAndKeep(spool, first, "Fourth=4\r\n\r\n", ec));
  ASSERT_NE(nullptr, spool.Params());
  spool.Remove();
  EXPECT_EQ(nullptr, spool.Params());
}

TEST_F(SpoolTest, DataNotKeptLeavesNoFile) {
  Spool spool;
  std::error_code ec;
  spool.Create(kArea, ec);
  ASSERT_FALSE(ec);
  {
    kzo::Object object = Claimed();
    std::unique_ptr<kzo::PlainSink> sink = spool.Open(object, ec);
    ASSERT_TRUE(sink);
    sink->Write("abc", 3, ec);
    ASSERT_FALSE(ec);
    EXPECT_FALSE(fs::is_empty(spool.Dir()));
  }
  EXPECT_TRUE(fs::is_empty(spool.Dir()));
}

TEST_F(SpoolTest, RemovedWithEverythingInIt) {
  fs::path dir;
  {
    Spool spool;
    std::error_code ec;
    spool.Create(kArea, ec);
    ASSERT_FALSE(ec);
    dir = spool.Dir();
    kzo::Object object = Claimed();
    ASSERT_NO_FATAL_FAILURE(WriteAndKeep(spool, object, "data", ec));
    ASSERT_TRUE(fs::exists(object.DataFile()));

    // A spool made again starts afresh, and the one before it is gone.
    spool.Create(kArea, ec);
    ASSERT_FALSE(ec);
    EXPECT_FALSE(fs::exists(dir));
    dir = spool.Dir();
    ASSERT_NO_FATAL_FAILURE(WriteAndKeep(spool, object, "data", ec));
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(Spools().empty());

  Spool spool;
  std::error_code ec;
  spool.Create(kArea, ec);
  ASSERT_FALSE(ec);
  dir = spool.Dir();
  spool.Remove();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(spool.Dir().empty());
}

TEST_F(SpoolTest, AKilledRunsSpoolIsRemovedALiveOneKept) {
  OtherRun killed;
  OtherRun live;
  ASSERT_FALSE(killed.dir().empty());
  ASSERT_FALSE(live.dir().empty());
  test_support::WriteFile(killed.dir() + "/0", "left over");
  killed.Kill();

  // Only the spool of the run that is gone is removed.
  Spool::RemoveLeftOvers(kArea);
  EXPECT_FALSE(fs::exists(killed.dir()));
  EXPECT_TRUE(fs::is_directory(live.dir()));
  EXPECT_TRUE(test_support::Logged(6, "work_dir", "Removed what an earlier run left: " +
                                                      killed.dir()))
      << test_support::LogText();

  // A spool of this run is locked too.
  Spool own;
  std::error_code ec;
  own.Create(kArea, ec);
  ASSERT_FALSE(ec);
  Spool::RemoveLeftOvers(kArea);
  EXPECT_TRUE(fs::is_directory(own.Dir()));
  EXPECT_TRUE(fs::is_directory(live.dir()));

  live.Kill();
  Spool::RemoveLeftOvers(kArea);
  EXPECT_FALSE(fs::exists(live.dir()));
  EXPECT_TRUE(fs::is_directory(own.Dir()));
}

// The area's listing works on a duplicate of its descriptor, which no program started meanwhile
// may inherit.
TEST_F(SpoolTest, TheListingsDescriptorIsClosedOnExec) {
  OtherRun killed;
  ASSERT_FALSE(killed.dir().empty());
  killed.Kill();
  g_listed_fd_flags.clear();
  Spool::RemoveLeftOvers(kArea);
  EXPECT_FALSE(fs::exists(killed.dir()));
  ASSERT_FALSE(g_listed_fd_flags.empty());
  for (const int flags : g_listed_fd_flags) {
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
}

// A component takes the spool's file itself where both lie on one file system, and a checked copy
// of it where the spool lies on another; either way the spool is left without it.
TEST_F(SpoolTest, ComponentsTakeTheSpoolFile) {
  const std::string data = "Address=server:80|TimeZone=1\n";
  for (const bool other_file_system : {false, true}) {
    SCOPED_TRACE(other_file_system ? "spool on another file system" : "one file system");
    SetUp();
    if (other_file_system) {
      ASSERT_EQ(0, ::mount("vlk-spool", kArea, "tmpfs", 0, "mode=0700"));
    }
    std::error_code ec;
    fs::remove_all(component::kTmpWorkArea, ec);
    Spool spool;
    spool.Create(kArea, ec);
    ASSERT_FALSE(ec) << ec.message();
    kzo::Object object = Claimed();
    ASSERT_NO_FATAL_FAILURE(WriteAndKeep(spool, object, data, ec));
    ASSERT_FALSE(ec) << ec.message();
    struct stat spooled {};
    ASSERT_EQ(0, ::stat(object.DataFile().c_str(), &spooled));

    component::QOBI qobi;
    qobi.AddData(fs::path(object.DataFile()), ec);
    ASSERT_FALSE(ec) << ec.message();
    const fs::path staged = component::StagedFile<component::QOBI>();
    struct stat st {};
    ASSERT_EQ(0, ::stat(staged.c_str(), &st));
    EXPECT_EQ(other_file_system, spooled.st_dev != st.st_dev);
    EXPECT_EQ(other_file_system, spooled.st_ino != st.st_ino);
    EXPECT_EQ(S_IFREG | 0600u, st.st_mode);
    EXPECT_EQ(data, ReadFile(staged));
    EXPECT_TRUE(fs::is_empty(spool.Dir()));
    spool.Remove();
    Clean();
  }
  std::error_code ignored;
  fs::remove_all("/tmp/.velkarin", ignored);
}

// A disk that fills while an object is written: the object fails with ENOSPC and leaves
// nothing, and one line names the file, the object's bound (what it needed) and what was
// written before the disk was full.
TEST_F(SpoolTest, FullDiskIsNoSpace) {
  ASSERT_EQ(0, ::mount("vlk-small", kArea, "tmpfs", 0, "size=64k,mode=0700"));
  Spool spool;
  std::error_code ec;
  spool.Create(kArea, ec);
  ASSERT_FALSE(ec) << ec.message();
  kzo::Object object = Claimed();
  object.SetDataBound(256 * 1024);
  {
    std::unique_ptr<kzo::PlainSink> sink = spool.Open(object, ec);
    ASSERT_TRUE(sink);
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 4 && !ec; ++i) sink->Write(block.data(), block.size(), ec);
    if (!ec) sink->Keep(object, ec);
    EXPECT_EQ(std::error_code(ENOSPC, std::generic_category()), ec);
    // The decoder hands on the rest of the object: it fails as well, with no further line.
    sink->Write(block.data(), block.size(), ec);
    EXPECT_EQ(std::error_code(ENOSPC, std::generic_category()), ec);
  }
  EXPECT_EQ("", object.DataFile());
  EXPECT_TRUE(fs::is_empty(spool.Dir()));
  const std::regex line("No space left on device writing " + spool.Dir().string() +
                        "/0: 262144 bytes needed, [0-9]+ written");
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), 1u) << test_support::LogText();
  EXPECT_EQ(lines[0].level, VLKC_LOG_ERROR);
  EXPECT_TRUE(std::regex_match(lines[0].message, line)) << lines[0].message;
}

TEST_F(SpoolTest, RefusesAnAreaThatIsNotOursAlone) {
  struct Case {
    const char* name;
    void (*make)();
    int error;
    const char* line;
  };
  const Case cases[] = {
      {"link", [] { fs::remove(kArea); fs::create_directory_symlink("/tmp/vlk-elsewhere", kArea); },
       ELOOP, "it is a link"},
      {"another user's", [] { ASSERT_EQ(0, ::chown(kArea, 1234, 1234)); }, EPERM,
       "it is another user's"},
      {"writable by others", [] { ::chmod(kArea, 0777); }, EPERM, "others may write to it"},
      {"writable by its group", [] { ::chmod(kArea, 0770); }, EPERM, "others may write to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::create_directories("/tmp/vlk-elsewhere");
    c.make();
    Spool spool;
    std::error_code ec;
    spool.Create(kArea, ec);
    EXPECT_EQ(std::error_code(c.error, std::generic_category()), ec);
    EXPECT_TRUE(spool.Dir().empty());
    EXPECT_TRUE(fs::is_empty("/tmp/vlk-elsewhere"));
    EXPECT_TRUE(test_support::Logged(3, "work_dir", std::string("Refused work area ") + kArea +
                                                        ": " + c.line))
        << test_support::LogText();
    fs::remove(kArea);
  }
}

}  // namespace
}  // namespace update
