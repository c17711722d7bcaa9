/*
 * Tests the pid-file helpers and the process lookup and stop calls. Writing stores the caller's id
 * in decimal followed by one zero byte, truncates older content and sets mode 0644 whatever the
 * umask. Reading takes a leading decimal number and gives 0 for a missing, empty, non-numeric or
 * out-of-range file, and -1 for a null path. The lookup calls name no process, and ps_safe_kill
 * signals nobody.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ps_util.h"
#include "test_util.h"

namespace {

const std::string kDir = "/var/run/velkarin";
const std::string kPidFile = kDir + "/extras-test.pid";

class PidFile : public ::testing::Test {
 protected:
  // Runs before each PidFile test: mkdir may fail harmlessly if the folder exists, and unlink
  // removes any leftover file so an earlier test's file cannot satisfy a later expectation.
  void SetUp() override {
    mkdir(kDir.c_str(), 0755);
    unlink(kPidFile.c_str());
  }
};

TEST_F(PidFile, HoldsDecimalIdAndZeroByteWithMode0644) {
  // With umask 0, a helper that relied on the umask to narrow a wider creation mode would leave
  // 0666, so 0644 shows the helper sets the mode itself.
  testutil::ScopedUmask mask(0);
  ASSERT_EQ(ps_write_pid_to_file(kPidFile.c_str()), 0);
  std::string expected = std::to_string(getpid());
  // The file holds the digits plus one zero byte, e.g. id 1234 gives the five bytes "1234\0".
  expected.push_back('\0');
  EXPECT_EQ(testutil::ReadFile(kPidFile), expected);
  EXPECT_EQ(testutil::ModeOf(kPidFile) & 07777, 0644u);
  EXPECT_EQ(ps_get_pid_from_file(kPidFile.c_str()), getpid());
}

TEST_F(PidFile, LongerOldContentIsTruncated) {
  // Old text longer than any id: without truncation its tail would remain after the new zero byte.
  testutil::WriteFile(kPidFile, "1234567890 and more old text\n");
  ASSERT_EQ(ps_write_pid_to_file(kPidFile.c_str()), 0);
  EXPECT_EQ(testutil::ReadFile(kPidFile), std::to_string(getpid()) + std::string(1, '\0'));
}

// Process 4242 of a fresh pid namespace: the exact five bytes of the format.
TEST_F(PidFile, Process4242WritesFiveBytes) {
  {
    // Writing ns_last_pid sets the last id handed out in this pid namespace, so the next fork gets
    // 4241 + 1. This needs privilege, so a failed flush skips the test.
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << 4241;
    if (!last.flush()) GTEST_SKIP() << "cannot choose the next process id here";
  }
  pid_t pid = fork();
  // The child exits 0 only if it really got 4242 and the write succeeded; _exit skips the parent's
  // exit handlers in the child.
  if (pid == 0) _exit(getpid() == 4242 && ps_write_pid_to_file(kPidFile.c_str()) == 0 ? 0 : 1);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Another fork may take the id between the write and this fork, so a different pid skips rather
  // than fails.
  if (pid != 4242) GTEST_SKIP() << "another process took id 4242";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testutil::ReadFile(kPidFile), std::string("4242\0", 5));
  EXPECT_EQ(ps_get_pid_from_file(kPidFile.c_str()), 4242);
}

TEST_F(PidFile, FailuresToWrite) {
  EXPECT_EQ(ps_write_pid_to_file(nullptr), -1);
  EXPECT_EQ(ps_write_pid_to_file("/var/run/velkarin/no/such/dir/x.pid"), -1);
  // A device that refuses every byte: the file opened, but nothing was written.
  EXPECT_EQ(ps_write_pid_to_file("/dev/full"), -1);
}

TEST_F(PidFile, ReadingTable) {
  struct Case {
    std::string content;
    pid_t expected;
  } cases[] = {
      {"", 0},
      {std::string("4242\0", 5), 4242},
      {"4242\n", 4242},
      {"  17", 17},
      {"+9", 9},
      {"-3", -3},
      {"12abc", 12},
      {"abc", 0},
      {"\n", 0},
      {"99999999999999999999", 0},  // out of range names no process
      {std::string(200, '7'), 0},
  };
  // Each case overwrites the file. Leading blanks and a sign are accepted, digits are read up to
  // the first non-digit, and no digits at all gives 0.
  for (const Case& c : cases) {
    testutil::WriteFile(kPidFile, c.content);
    EXPECT_EQ(ps_get_pid_from_file(kPidFile.c_str()), c.expected) << '"' << c.content << '"';
  }
  // A missing file reads as 0, unlike a null path, which gives -1.
  unlink(kPidFile.c_str());
  EXPECT_EQ(ps_get_pid_from_file(kPidFile.c_str()), 0);
  EXPECT_EQ(ps_get_pid_from_file(nullptr), -1);
}

TEST(SafeKill, NoLookupNamesAProcess) {
  EXPECT_EQ(ps_get_path(), nullptr);
  EXPECT_EQ(ps_get_path("service", 3), nullptr);
  EXPECT_EQ(ps_get_pid("anything"), 0);
  // Nothing is signalled: the caller survives a stop asked of any argument.
  EXPECT_EQ(ps_safe_kill(nullptr), 0);
  EXPECT_EQ(ps_safe_kill("vmon"), 0);
}

}  // namespace
