// The log writer: line format, filter, rotation and console echo, against real files.
#include <gtest/gtest.h>
#include <iconv.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"
#include "vlkc_log.h"
#include "vlkc_shm.h"

using testutil::ReadFile;
using testutil::WriteFile;

namespace {

constexpr const char kDir[] = "/tmp/logtest";
constexpr off_t kRotateAbove = 49999999;

void SetTz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// Whether text is valid UTF-8 (as iconv reads it) without a C1 control, a bidirectional
// embedding, override or isolate, or a line or paragraph separator.
bool PlainUtf8(const std::string& text) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = text;
  std::vector<char> out(text.size() * 4 + 4);
  char* in_p = &in[0];
  size_t in_left = in.size();
  char* out_p = out.data();
  size_t out_left = out.size();
  const size_t done = iconv(cd, &in_p, &in_left, &out_p, &out_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1) || in_left != 0) return false;
  for (const char* p = out.data(); p < out_p; p += 4) {
    uint32_t code;
    memcpy(&code, p, 4);
    if ((code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) ||
        (code >= 0x2066 && code <= 0x2069) || code == 0x2028 || code == 0x2029) {
      return false;
    }
  }
  return true;
}

void LogV(const char* module, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogV(const char* module, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlkc_write_log(module, level, format, args);
  va_end(args);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shm_ = vlkc_get_shm();
    ASSERT_NE(shm_, nullptr);
    shm_->log_level = 7;
    shm_->log_modules = ~uint64_t{0};
    mkdir(kDir, 0755);
    const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = std::string(kDir) + "/" + test + ".log";
    for (const char* suffix : {"", ".1", ".2"}) unlink((path_ + suffix).c_str());
    vlkc_set_full_log_file(path_.c_str());
    vlkc_set_log_module(16);
    vlkc_set_log_to_console(0);
    SetTz("UTC0");
  }
  void TearDown() override {
    vlkc_set_log_to_console(0);
    vlkc_set_log_module(16);
  }

  std::string Log() const { return ReadFile(path_); }

  // The line after its time prefix, which must have the right shape and the given offset.
  static std::string AfterPrefix(const std::string& line, const std::string& tz = "+0000") {
    // 9: a digit; #: a sign.
    static const std::string shape = "99999999 99:99:99.999 TZ=#9999 ";
    bool ok = line.size() >= shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i) {
      const char c = line[i];
      if (shape[i] == '9') ok = c >= '0' && c <= '9';
      else if (shape[i] == '#') ok = c == '+' || c == '-';
      else ok = c == shape[i];
    }
    EXPECT_TRUE(ok) << line;
    if (!ok) return line;
    EXPECT_EQ(line.substr(25, 5), tz) << line;
    return line.substr(shape.size());
  }

  // What a line of level 6 written by LogLine() reads after its prefix.
  std::string LoggedRest() const { return Log().empty() ? "" : AfterPrefix(Log()); }

  void LogLine(int level, const char* message = "m") {
    vlkc_write_logc("", level, "/x/log_test.cpp", "f", 5, message);
  }

  vlkc_shm_t* shm_ = nullptr;
  std::string path_;
};

TEST_F(LogTest, LineHoldsLocalTimeModuleLevelSourceLineAndMessage) {
  // The writer reads CLOCK_REALTIME; time() reads the coarse clock, which may still show the
  // second before while the line already carries the next one.
  timespec clock{};
  (void)clock_gettime(CLOCK_REALTIME, &clock);
  const time_t before = clock.tv_sec;
  vlkc_write_logv("", VLKC_LOG_DEBUG, "/build/update/src/client_util.cpp", "Report", 182,
                  "Update progress: %d%%", 50);
  (void)clock_gettime(CLOCK_REALTIME, &clock);
  const time_t after = clock.tv_sec;

  const std::string line = Log();
  EXPECT_EQ(AfterPrefix(line), "[update:DEBG] client_util:182 Update progress: 50%\n");
  char lo[32], hi[32];
  struct tm tm;
  strftime(lo, sizeof lo, "%Y%m%d %T", localtime_r(&before, &tm));
  strftime(hi, sizeof hi, "%Y%m%d %T", localtime_r(&after, &tm));
  const std::string stamp = line.substr(0, 17);
  EXPECT_LE(std::string(lo), stamp);
  EXPECT_GE(std::string(hi), stamp);
}

TEST_F(LogTest, LineUnderAFixedClockIsExact) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the fixed clock is preloaded, which AddressSanitizer does not allow";
#endif
  // A frozen clock at 12:34:56.7895 in UTC+1: the milliseconds are truncated, not rounded.
  testutil::Result r = testutil::Run(
      {"/usr/bin/faketime", "-f", "2024-01-31 12:34:56.7895", BASE_HELPER, "log", path_},
      {"TZ=CET-1"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(Log(),
            "20240131 12:34:56.789 TZ=+0100 [update:DEBG] client_util:182 Update progress: 50%\n");
}

TEST_F(LogTest, ZoneOffsetIsSecondsDividedBy36) {
  const struct {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "+0000"},     {"CET-1", "+0100"},     {"EST5", "-0500"},
      {"XYZ3", "-0300"},     {"IST-5:30", "+0550"},  {"NST3:30", "-0350"},
      {"NPT-5:45", "+0575"}, {"LINT-14", "+1400"},
  };
  for (const auto& c : cases) {
    SetTz(c.tz);
    unlink(path_.c_str());
    LogLine(6);
    EXPECT_EQ(AfterPrefix(Log(), c.text), "[update:INFO] log_test:5 m\n") << c.tz;
  }
}

TEST_F(LogTest, SourceNameIsTheBaseNameWithoutItsLastExtension) {
  const std::string long70(70, 'a');
  const std::string long60(60, 'b');
  const struct {
    const char* path;
    std::string name;
  } cases[] = {
      {nullptr, "unknown"},
      {"", "unknown"},
      {"client_util", "client_util"},
      {"update/src/client_util.cpp", "client_util"},
      {"/work/x.tar.gz", "x.tar"},
      {"dir.d/file", "file"},
      {"/a/.hidden", ""},
      {"/a/b/", ""},
      // Cut to 63 characters first, then before the last '.'.
      {"/src/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.cpp",
       std::string(63, 'a')},
      {"/src/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.cpp", long60},
  };
  ASSERT_EQ(std::string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
            long70);
  for (const auto& c : cases) {
    unlink(path_.c_str());
    vlkc_write_logc("", 6, c.path, "f", 9, "m");
    EXPECT_EQ(AfterPrefix(Log()), "[update:INFO] " + c.name + ":9 m\n")
        << (c.path ? c.path : "(null)");
  }
}

TEST_F(LogTest, ModuleNameComesFromTheCallerOrTheProcessModule) {
  const struct {
    uint64_t module;
    const char* caller;
    const char* name;
  } cases[] = {
      {1, "", "scheduler"},        {2, "", "antivirus"},     {4, nullptr, "VulScan"},
      {8, "", "epctrl"},           {16, "", "update"},       {64, "", "confighandler"},
      {256, "", "sslvpn"},         {512, "", "ipsecvpn"},    {32, "", "velkarin"},
      {3, "", "velkarin"},         {uint64_t{1} << 40, "", "velkarin"},
      {16, "one_instance", "one_instance"},
      {16, "LIBAVENG", "LIBAVENG"},
  };
  for (const auto& c : cases) {
    vlkc_set_log_module(c.module);
    unlink(path_.c_str());
    vlkc_write_logc(c.caller, 6, "s.cpp", "f", 1, "m");
    EXPECT_EQ(AfterPrefix(Log()), std::string("[") + c.name + ":INFO] s:1 m\n") << c.module;
  }
}

TEST_F(LogTest, LevelNames) {
  shm_->log_level = 7;
  const struct {
    int level;
    const char* name;
  } cases[] = {{3, "EROR"}, {4, "WARN"}, {7, "DEBG"}, {6, "INFO"}, {5, "INFO"},
               {0, "INFO"}, {1, "INFO"}, {2, "INFO"}, {-1, "INFO"}, {INT_MIN, "INFO"}};
  for (const auto& c : cases) {
    unlink(path_.c_str());
    LogLine(c.level);
    EXPECT_EQ(LoggedRest(), std::string("[update:") + c.name + "] log_test:5 m\n") << c.level;
  }
}

// Whatever a message holds, it makes exactly one line, in the file and on the console, with no
// byte that a terminal acts on: text from peers reaches the log through messages.
TEST_F(LogTest, MessageMakesOneLineWithItsControlCharactersEscaped) {
  const std::string forged = "20991231 23:59:59.000 TZ=+0000 [update:INFO] comp_update:1 Installed";
  // Each message, and what follows "[update:INFO] log_test:5 " before the line's own newline.
  const std::pair<const char*, std::string> cases[] = {
      {"abc", "abc"},
      {"abc\n", "abc"},  // the message's own last line break is not doubled
      {"abc\n\n", "abc\\n"},
      {"a\nb", "a\\nb"},
      {"", ""},
      {nullptr, ""},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b]0;title\x07 \x1b[2J", "\\x1b]0;title\\x07 \\x1b[2J"},
      {"\x01\x1f\x7f~ ", "\\x01\\x1f\\x7f~ "},
      // A backslash is doubled, so that the peer's own text "\n" cannot pass for a line break.
      {"C:\\new\\x1b", "C:\\\\new\\\\x1b"},
      // UTF-8 text stays; a C1 control in its UTF-8 form (here CSI) does not.
      {"caf\xc3\xa9 \xe2\x82\xac \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0"},
      {"\xc2\x9b" "2J \xc2\x80", "\\xc2\\x9b2J \\xc2\\x80"},
      // Four-byte forms up to U+10FFFF, and the neighbours of every range escaped below, stay.
      {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xc2\xa0\xc2\x7f",
       "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xc2\xa0\\xc2\\x7f"},
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // C1 controls as single bytes: CSI and OSC on terminals that read 8-bit controls.
      {"\x9b" "2J\x9d" "0;t\x9c", "\\x9b2J\\x9d0;t\\x9c"},
      // Bytes that no valid UTF-8 holds, stray continuations, and sequences cut short.
      {"\xff\xfe\xf5\xf8\x80\xbf", "\\xff\\xfe\\xf5\\xf8\\x80\\xbf"},
      {"end\xc2", "end\\xc2"},
      {"\xe2\x82 \xf0\x9f\x98", "\\xe2\\x82 \\xf0\\x9f\\x98"},
      // A broken sequence costs only its own bytes: what follows is read anew.
      {"\xe2\xe2\x82\xac", "\\xe2\xe2\x82\xac"},
      // Overlong forms, of '/' and of a line break among them.
      {"\xc0\xaf \xc1\x8a \xe0\x80\xaf \xf0\x80\x80\xaf",
       "\\xc0\\xaf \\xc1\\x8a \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
      // Surrogates and code points past U+10FFFF.
      {"\xed\xa0\x80 \xed\xbf\xbf \xf4\x90\x80\x80",
       "\\xed\\xa0\\x80 \\xed\\xbf\\xbf \\xf4\\x90\\x80\\x80"},
      // Bidirectional embeddings and overrides (U+202A to U+202E), each byte escaped.
      {"a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae" "b",
       "a\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xaeb"},
      // Bidirectional isolates (U+2066 to U+2069).
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      // Line and paragraph separators, which viewers break a line at.
      {"x\xe2\x80\xa8" "20991231\xe2\x80\xa9", "x\\xe2\\x80\\xa8" "20991231\\xe2\\x80\\xa9"},
      {"x\r" "20991231 23:59:59.000 TZ=+0000 [update:INFO] comp_update:1 Installed",
       "x\\r" + forged},
      {"x\n" "20991231 23:59:59.000 TZ=+0000 [update:INFO] comp_update:1 Installed\n",
       "x\\n" + forged},
  };
  vlkc_set_log_to_console(1);
  for (const auto& [message, rest] : cases) {
    SCOPED_TRACE(message ? rest : "(null)");
    unlink(path_.c_str());
    ::testing::internal::CaptureStdout();
    LogLine(6, message);
    const std::string echoed = ::testing::internal::GetCapturedStdout();
    const std::string logged = Log();
    EXPECT_EQ(AfterPrefix(logged), "[update:INFO] log_test:5 " + rest + "\n");
    EXPECT_EQ(echoed, logged);
    EXPECT_EQ(logged.find('\n'), logged.size() - 1);
    for (char c : logged.substr(0, logged.size() - 1)) {
      EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << static_cast<int>(c);
    }
    EXPECT_TRUE(PlainUtf8(logged)) << logged;
  }
}

// A permissive umask inherited from the parent makes neither the log nor its folder writable by
// others; a log file that an older run left writable is made safe before the next line.
TEST_F(LogTest, LogAndFolderAreNotWritableByOthersWhateverTheUmask) {
  testutil::ScopedUmask mask(0);
  ASSERT_EQ(system("rm -rf /var/log/velkarin"), 0);
  vlkc_set_root_log_file("update.log");
  LogLine(6);
  EXPECT_EQ(testutil::ModeOf("/var/log/velkarin"), S_IFDIR | 0751u);
  EXPECT_EQ(testutil::ModeOf("/var/log/velkarin/update.log"), S_IFREG | 0644u);

  ASSERT_EQ(chmod("/var/log/velkarin/update.log", 0666), 0);
  LogLine(6);
  EXPECT_EQ(testutil::ModeOf("/var/log/velkarin/update.log"), S_IFREG | 0644u);
  EXPECT_EQ(Lines(ReadFile("/var/log/velkarin/update.log")).size(), 2u);
}

// What another user may have put at the log file's name: root must neither follow it nor write
// into it. Each case runs the program's log set-up in a fresh process, which says so once on
// standard error however many lines it loses.
TEST(LogRefusal, LinkOrForeignEntryAtTheLogFile) {
  constexpr const char kTarget[] = "/tmp/root-only";
  constexpr const char kLog[] = "/var/log/velkarin/update.log";
  const struct {
    const char* name;
    void (*plant)();
    const char* said;
    const char* log_after;  // what reading the log's path gives afterwards
  } cases[] = {
      {"file is a link",
       [] {
         ASSERT_EQ(mkdir("/var/log/velkarin", 0751), 0);
         ASSERT_EQ(symlink("/tmp/root-only/keep", "/var/log/velkarin/update.log"), 0);
       },
       "Refused to log to /var/log/velkarin/update.log: a symbolic link\n", "root's own\n"},
      {"file of another user",
       [] {
         ASSERT_EQ(mkdir("/var/log/velkarin", 0751), 0);
         WriteFile("/var/log/velkarin/update.log", "theirs\n");
         ASSERT_EQ(chown("/var/log/velkarin/update.log", 65534, 65534), 0);
       },
       "Refused to log to /var/log/velkarin/update.log: not a regular file of this user\n",
       "theirs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system("rm -rf /var/log/velkarin /tmp/root-only"), 0);
    ASSERT_EQ(mkdir(kTarget, 0700), 0);
    WriteFile(std::string(kTarget) + "/keep", "root's own\n");
    ASSERT_EQ(chmod((std::string(kTarget) + "/keep").c_str(), 0600), 0);
    c.plant();
    struct stat planted;
    ASSERT_EQ(lstat(kLog, &planted), 0);

    const testutil::Result r = testutil::Run(
        {"/bin/sh", "-c", "exec \"$0\" log-root 3 2>&1", BASE_HELPER});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.said);

    // The target is as it was: mode, entries, contents.
    EXPECT_EQ(testutil::ModeOf(kTarget), S_IFDIR | 0700u);
    EXPECT_EQ(system("test \"$(ls -A /tmp/root-only)\" = keep"), 0);
    EXPECT_EQ(testutil::ModeOf("/tmp/root-only/keep"), S_IFREG | 0600u);
    EXPECT_EQ(ReadFile("/tmp/root-only/keep"), "root's own\n");
    // And so is what was planted.
    struct stat after;
    ASSERT_EQ(lstat(kLog, &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_uid, planted.st_uid);
    EXPECT_EQ(ReadFile(kLog), c.log_after);
  }

  // The folder and file of the program's own are written, and nothing is said.
  ASSERT_EQ(system("rm -rf /var/log/velkarin /tmp/root-only"), 0);
  const testutil::Result r = testutil::Run({"/bin/sh", "-c", "exec \"$0\" log-root 3 2>&1", BASE_HELPER});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const std::string log = ReadFile(kLog);
  EXPECT_EQ(Lines(log).size(), 3u);
  EXPECT_NE(log.find("base_helper:9 line 3\n"), std::string::npos) << log;
}

// The log's descriptors stay open from line to line: a process that has no descriptor left
// (one that tried a thousand addresses, say) still logs every line.
TEST_F(LogTest, LinesAreWrittenWithNoDescriptorToSpare) {
  const testutil::Result r =
      testutil::Run({"/bin/sh", "-c", "exec \"$0\" log-crowded \"$1\" 50 2>&1", BASE_HELPER,
                     path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 51u) << Log();
  EXPECT_NE(lines[0].find("base_helper:11 before\n"), std::string::npos) << lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("base_helper:12 crowded " + std::to_string(i) + "\n"),
              std::string::npos)
        << lines[i];
  }
}

// A line the system does not take is said on standard error, once however many follow.
TEST_F(LogTest, FailedWriteIsSaidOnce) {
  const testutil::Result r = testutil::Run(
      {"/bin/sh", "-c", "exec \"$0\" log-full \"$1\" 2>&1", BASE_HELPER, path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Failed to write to log " + path_ + ": File too large\n");
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 1u) << Log();
  EXPECT_NE(lines[0].find("base_helper:13 fits\n"), std::string::npos) << lines[0];
}

// Whoever may write /var/log can put a link or a folder of their own at the log folder's name.
// Root takes the name back for a new folder of its own and logs there; what stood there is moved
// aside whole, not followed, not written into, and the set-up tells where it went.
TEST(LogFolder, LinkOrForeignFolderIsMovedAsideAndMadeAnew) {
  constexpr const char kTarget[] = "/tmp/root-only";
  constexpr const char kDir[] = "/var/log/velkarin";
  constexpr const char kLog[] = "/var/log/velkarin/update.log";
  const struct {
    const char* name;
    void (*plant)();
  } cases[] = {
      {"folder is a link",
       [] {
         ASSERT_EQ(symlink("/tmp/root-only", "/var/log/velkarin"), 0);
         ASSERT_EQ(lchown("/var/log/velkarin", 65534, 65534), 0);
       }},
      {"folder of another user",
       [] {
         ASSERT_EQ(mkdir("/var/log/velkarin", 0755), 0);
         WriteFile("/var/log/velkarin/update.log", "theirs\n");
         ASSERT_EQ(chown("/var/log/velkarin/update.log", 65534, 65534), 0);
         ASSERT_EQ(chown("/var/log/velkarin", 65534, 65534), 0);
       }},
      {"a file",
       [] {
         WriteFile("/var/log/velkarin", "theirs\n");
         ASSERT_EQ(chown("/var/log/velkarin", 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system("rm -rf /var/log/velkarin /var/log/velkarin.* /tmp/root-only"), 0);
    ASSERT_EQ(mkdir(kTarget, 0700), 0);
    WriteFile(std::string(kTarget) + "/keep", "root's own\n");
    ASSERT_EQ(chmod((std::string(kTarget) + "/keep").c_str(), 0600), 0);
    c.plant();
    struct stat planted;
    ASSERT_EQ(lstat(kDir, &planted), 0);

    const testutil::Result r = testutil::Run(
        {"/bin/sh", "-c", "exec \"$0\" log-root 3 2>&1", BASE_HELPER});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.compare(0, 24, "aside /var/log/velkarin."), 0) << r.out;
    ASSERT_EQ(r.out.size(), 24u + 6 + 1) << r.out;
    ASSERT_EQ(r.out.back(), '\n');
    const std::string aside = r.out.substr(6, r.out.size() - 7);

    // A new folder of root's own at the name, with the whole log in it.
    EXPECT_EQ(testutil::ModeOf(kDir), S_IFDIR | 0751u);
    struct stat now;
    ASSERT_EQ(lstat(kDir, &now), 0);
    EXPECT_EQ(now.st_uid, 0u);
    const std::string log = ReadFile(kLog);
    EXPECT_EQ(Lines(log).size(), 3u);
    EXPECT_NE(log.find("base_helper:9 line 3\n"), std::string::npos) << log;

    // What was planted, whole, under the name given.
    struct stat moved;
    ASSERT_EQ(lstat(aside.c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, planted.st_ino);
    EXPECT_EQ(moved.st_mode, planted.st_mode);
    EXPECT_EQ(moved.st_uid, planted.st_uid);
    if (S_ISDIR(planted.st_mode)) {
      EXPECT_EQ(ReadFile(aside + "/update.log"), "theirs\n");
    }
    if (S_ISREG(planted.st_mode)) {
      EXPECT_EQ(ReadFile(aside), "theirs\n");
    }
    // The link's target is as it was: mode, entries, contents.
    EXPECT_EQ(testutil::ModeOf(kTarget), S_IFDIR | 0700u);
    EXPECT_EQ(system("test \"$(ls -A /tmp/root-only)\" = keep"), 0);
    EXPECT_EQ(testutil::ModeOf("/tmp/root-only/keep"), S_IFREG | 0600u);
    EXPECT_EQ(ReadFile("/tmp/root-only/keep"), "root's own\n");
  }
  ASSERT_EQ(system("rm -rf /var/log/velkarin /var/log/velkarin.* /tmp/root-only"), 0);
}

TEST_F(LogTest, LongMessageIsCutAt4094Characters) {
  const std::string big(5000, 'x');
  vlkc_write_logv("", 6, "s.c", "f", 1, "%s", big.c_str());
  EXPECT_EQ(AfterPrefix(Log()), "[update:INFO] s:1 " + std::string(4094, 'x') + "\n");

  unlink(path_.c_str());
  const std::string fits(4094, 'y');
  vlkc_write_logv("", 6, "s.c", "f", 1, "%s", fits.c_str());
  EXPECT_EQ(AfterPrefix(Log()), "[update:INFO] s:1 " + fits + "\n");
}

TEST_F(LogTest, ArgumentListFormHasNoSourceAndLineZero) {
  LogV("", 4, "%d-%s", 7, "x");
  EXPECT_EQ(AfterPrefix(Log()), "[update:WARN] unknown:0 7-x\n");
}

TEST_F(LogTest, LevelsAbove7AreNeverWritten) {
  shm_->log_level = INT_MAX;
  for (int level : {8, 9, 100, INT_MAX}) LogLine(level);
  vlkc_set_log_module(256);  // not even through the bypass
  for (int level : {8, 9, 100, INT_MAX}) LogLine(level);
  EXPECT_EQ(Log(), "");
}

TEST_F(LogTest, LevelIsComparedWithTheSharedLogLevel) {
  shm_->log_level = 6;
  LogLine(7);
  EXPECT_EQ(Log(), "");
  LogLine(6);
  EXPECT_EQ(Lines(Log()).size(), 1u);
  shm_->log_level = 7;
  LogLine(7);
  EXPECT_EQ(Lines(Log()).size(), 2u);

  // Negative levels pass whenever the level threshold is not below them.
  unlink(path_.c_str());
  shm_->log_level = 0;
  LogLine(1);
  LogLine(0);
  LogLine(-1);
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(vlkc_get_log_level(), 0);
}

TEST_F(LogTest, ModuleMaskSelectsTheProcessModule) {
  shm_->log_modules = 16;
  shm_->log_level = 6;
  for (int level : {3, 4, 6, 7}) LogLine(level, std::to_string(level).c_str());
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AfterPrefix(lines[0]), "[update:EROR] log_test:5 3\n");
  EXPECT_EQ(AfterPrefix(lines[1]), "[update:WARN] log_test:5 4\n");
  EXPECT_EQ(AfterPrefix(lines[2]), "[update:INFO] log_test:5 6\n");

  unlink(path_.c_str());
  shm_->log_modules = 1 | 2 | 4 | 64;
  LogLine(3);
  EXPECT_EQ(Log(), "");

  // No process module at all: nothing passes, whatever the mask.
  shm_->log_modules = ~uint64_t{0};
  vlkc_set_log_module(0);
  LogLine(3);
  EXPECT_EQ(Log(), "");
}

TEST_F(LogTest, BypassModulesIgnoreTheSharedState) {
  shm_->log_modules = 0;
  shm_->log_level = 0;
  for (uint64_t module : {uint64_t{8}, uint64_t{256}, uint64_t{512}, uint64_t{8 | 16}}) {
    vlkc_set_log_module(module);
    unlink(path_.c_str());
    LogLine(7);
    LogLine(3);
    EXPECT_EQ(Lines(Log()).size(), 2u) << module;
  }
  vlkc_set_log_module(16);
  unlink(path_.c_str());
  LogLine(3);
  EXPECT_EQ(Log(), "");
}

TEST_F(LogTest, FreshZeroFilledSharedStateLetsNothingThrough) {
  vlkc_delete_shm();
  vlkc_shm_t* fresh = vlkc_get_shm();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->log_level, 0);
  EXPECT_EQ(fresh->log_modules, 0u);
  for (int level : {3, 4, 6, 7}) LogLine(level);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(vlkc_get_log_level(), 0);
}

TEST_F(LogTest, UnmappableSharedStateDropsAllButBypassModules) {
  vlkc_delete_shm();
  // A directory at the file's path can be neither created over nor mapped.
  ASSERT_EQ(mkdir(VLKC_SHM_PATH, 0755), 0);
  LogLine(3);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(vlkc_get_log_level(), 6);
  vlkc_set_log_module(512);
  LogLine(7);
  EXPECT_EQ(Lines(Log()).size(), 1u);
  ASSERT_EQ(rmdir(VLKC_SHM_PATH), 0);
  EXPECT_NE(vlkc_get_shm(), nullptr);
}

class RotationTest : public LogTest {
 protected:
  // Makes the log file a sparse file of size bytes.
  void Fill(off_t size) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  static off_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  // The length of the line LogLine(6) writes.
  size_t LineLength() {
    const std::string keep = path_;
    path_ = std::string(kDir) + "/measure.log";
    unlink(path_.c_str());
    vlkc_set_full_log_file(path_.c_str());
    LogLine(6);
    size_t len = Log().size();
    unlink(path_.c_str());
    path_ = keep;
    vlkc_set_full_log_file(path_.c_str());
    return len;
  }
};

TEST_F(RotationTest, WriteThatCrossesTheLimitShiftsGenerations) {
  const size_t len = LineLength();
  Fill(kRotateAbove - static_cast<off_t>(len) + 1);
  WriteFile(path_ + ".1", "older\n");
  WriteFile(path_ + ".2", "oldest\n");

  LogLine(6);
  EXPECT_FALSE(testutil::Exists(path_));
  EXPECT_EQ(SizeOf(path_ + ".1"), kRotateAbove + 1);
  EXPECT_EQ(ReadFile(path_ + ".2"), "older\n");

  LogLine(6, "next");
  EXPECT_EQ(AfterPrefix(Log()), "[update:INFO] log_test:5 next\n");
  EXPECT_EQ(ReadFile(path_ + ".2"), "older\n");
}

TEST_F(RotationTest, WriteThatReachesTheLimitExactlyDoesNotRotate) {
  const size_t len = LineLength();
  Fill(kRotateAbove - static_cast<off_t>(len));
  LogLine(6);
  EXPECT_EQ(SizeOf(path_), kRotateAbove);
  EXPECT_FALSE(testutil::Exists(path_ + ".1"));

  LogLine(6);
  EXPECT_FALSE(testutil::Exists(path_));
  EXPECT_EQ(SizeOf(path_ + ".1"), kRotateAbove + static_cast<off_t>(len));
  EXPECT_FALSE(testutil::Exists(path_ + ".2"));
}

TEST_F(RotationTest, FailedRotationDeletesTheCurrentFile) {
  // A directory where the second generation goes: ".1" cannot be moved there.
  Fill(kRotateAbove);
  WriteFile(path_ + ".1", "older\n");
  ASSERT_EQ(mkdir((path_ + ".2").c_str(), 0755), 0);
  LogLine(6);
  EXPECT_FALSE(testutil::Exists(path_));
  EXPECT_EQ(ReadFile(path_ + ".1"), "older\n");
  rmdir((path_ + ".2").c_str());
}

TEST_F(RotationTest, ThreadsCrossingTogetherRotateOnce) {
  // Many threads released at once onto a full file: exactly one of them rotates, and no line is
  // lost. Each round repeats the race from a fresh full file.
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* suffix : {".1", ".2"}) unlink((path_ + suffix).c_str());
    Fill(kRotateAbove);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&ready] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        vlkc_write_logc("", 6, "t.cpp", "f", 1, "racing");
      });
    for (std::thread& t : threads) t.join();

    ASSERT_FALSE(testutil::Exists(path_ + ".2")) << "round " << round;
    // The rotated file holds the lines written before the rotation after its sparse part.
    std::string rotated;
    int fd = open((path_ + ".1").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << "round " << round;
    char buf[65536];
    ssize_t n = pread(fd, buf, sizeof buf, kRotateAbove);
    close(fd);
    ASSERT_GT(n, 0);
    rotated.assign(buf, static_cast<size_t>(n));
    size_t count = 0;
    for (const std::string& text : {rotated, Log()})
      for (size_t pos = 0; (pos = text.find("racing\n", pos)) != std::string::npos; ++pos) ++count;
    ASSERT_EQ(count, static_cast<size_t>(kThreads)) << "round " << round;
  }
}

TEST_F(LogTest, ConsoleEchoPrintsTheSameLine) {
  vlkc_set_log_to_console(1);
  ::testing::internal::CaptureStdout();
  LogLine(6, "echo");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, Log());
  EXPECT_EQ(AfterPrefix(out), "[update:INFO] log_test:5 echo\n");

  // Also when the file cannot be opened.
  vlkc_set_full_log_file("/tmp/logtest/missing-dir/x.log");
  ::testing::internal::CaptureStdout();
  LogLine(6, "still");
  EXPECT_EQ(AfterPrefix(::testing::internal::GetCapturedStdout()),
            "[update:INFO] log_test:5 still\n");

  // Nothing for a dropped line, nothing with echo off.
  ::testing::internal::CaptureStdout();
  LogLine(8);
  vlkc_set_log_to_console(0);
  LogLine(6);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Standard output that refuses a line (its reader has closed the pipe) gets no more lines, even
// when it later leads somewhere that would take them; the log file gets every line.
TEST_F(LogTest, ConsoleEchoStopsAtTheFirstRefusedLine) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  fflush(stdout);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  int gone[2], fresh[2];
  ASSERT_EQ(pipe(gone), 0);
  ASSERT_EQ(pipe(fresh), 0);
  close(gone[0]);
  ASSERT_EQ(dup2(gone[1], 1), 1);
  close(gone[1]);

  vlkc_set_log_to_console(1);
  LogLine(6, "refused");
  ASSERT_EQ(dup2(fresh[1], 1), 1);
  close(fresh[1]);
  clearerr(stdout);
  LogLine(6, "after");
  fflush(stdout);

  ASSERT_EQ(dup2(saved, 1), 1);
  close(saved);
  clearerr(stdout);
  ASSERT_EQ(sigaction(SIGPIPE, &old, nullptr), 0);
  char buf[256];
  EXPECT_EQ(read(fresh[0], buf, sizeof buf), 0);  // every writer is closed: end of data
  close(fresh[0]);
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(AfterPrefix(lines[0]), "[update:INFO] log_test:5 refused\n");
  EXPECT_EQ(AfterPrefix(lines[1]), "[update:INFO] log_test:5 after\n");
}

TEST_F(LogTest, RootLogFileLivesInTheSupportDirectory) {
  testutil::ScopedUmask mask(077);
  ASSERT_EQ(system("rm -rf /var/log/velkarin"), 0);
  vlkc_set_root_log_file("update.log");
  EXPECT_STREQ(vlkc_get_log_file(), "/var/log/velkarin/update.log");
  EXPECT_EQ(testutil::ModeOf("/var/log/velkarin"), S_IFDIR | 0751u);

  chmod("/var/log/velkarin", 0700);
  vlkc_set_log_file("other.log");
  EXPECT_STREQ(vlkc_get_log_file(), "/var/log/velkarin/other.log");
  EXPECT_EQ(testutil::ModeOf("/var/log/velkarin"), S_IFDIR | 0751u);

  vlkc_set_root_log_file("update.log");
  LogLine(6);
  EXPECT_EQ(AfterPrefix(ReadFile("/var/log/velkarin/update.log")), "[update:INFO] log_test:5 m\n");

  // The whole path is cut at 1,023 characters.
  const std::string name(2000, 'n');
  vlkc_set_root_log_file(name.c_str());
  EXPECT_EQ(strlen(vlkc_get_log_file()), 1023u);
  vlkc_set_full_log_file(name.c_str());
  EXPECT_EQ(std::string(vlkc_get_log_file()), name.substr(0, 1023));
}

TEST_F(LogTest, DefaultLogFileIsVlkcLogInTheSupportDirectory) {
  unlink("/var/log/velkarin/vlkc.log");
  testutil::Result r = testutil::Run({BASE_HELPER, "log-default"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "/var/log/velkarin/vlkc.log\n");
  EXPECT_EQ(AfterPrefix(ReadFile("/var/log/velkarin/vlkc.log")),
            "[update:INFO] base_helper:7 default\n");
}

TEST(SupportDir, NeedsRoomFor22Bytes) {
  char buf[64];
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(vlkc_get_support_dir(buf, 21), -1);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(vlkc_get_support_dir(buf, -1), -1);
  EXPECT_EQ(vlkc_get_support_dir(buf, 22), 0);
  EXPECT_STREQ(buf, "/var/log/velkarin");
}

}  // namespace
