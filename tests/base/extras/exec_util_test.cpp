/*
 * Exercises base::exec, which runs a shell command and returns what it printed, and fork_and_exec
 * and fork_and_exec_as, which run a program by exact path with an argument vector and return its
 * exit code. The cases pin down output reading, the size cap and SIGCHLD handling, how signals and
 * exec failures become 1 with a line on standard error, the vector bound checked before forking,
 * and the switch to a given user and group.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "argv.h"
#include "exec_util.h"
#include "process_util.h"
#include "test_util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using extras::Argv;

// Standard error and the exit status are dropped, so a command that was not found gives the same
// empty text as true.
TEST(Exec, OutputTable) {
  struct Case {
    const char* command;
    std::string expected;
  } cases[] = {
      {"printf 'one\\ntwo\\n'", "one\ntwo\n"},
      {"true", ""},
      {"printf ERROR", "ERROR"},  // indistinguishable from a shell that did not start
      {"echo out; echo err >&2; exit 7", "out\n"},
      {"no-such-command-anywhere", ""},
      {"printf 'no newline'", "no newline"},
      // Each chunk read ends at its first zero byte.
      {"printf 'ab\\000cd\\nef\\n'", "ab" "ef\n"},
      {"head -c 300 /dev/zero | tr '\\0' x; echo", std::string(300, 'x') + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::exec(c.command), c.expected) << c.command;
  EXPECT_EQ(base::exec(nullptr), "ERROR");
}

// Output stops at kMaxExecOutput bytes of a, yet the marker file written after the long output
// shows the shell ran to its end.
TEST(Exec, EndlessOutputIsCappedAndTheCommandStillEnds) {
  const std::string out =
      base::exec("head -c 20000000 /dev/zero | tr '\\0' a; echo done > /tmp/exec-cap-done");
  EXPECT_EQ(out.size(), base::kMaxExecOutput);
  EXPECT_EQ(out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(testutil::ReadFile("/tmp/exec-cap-done"), "done\n");
}

void count_signal(int) {}

// An ignored SIGCHLD would let the kernel reap the shell before pclose; the caller's disposition
// is back afterwards, whatever it was.
TEST(Exec, SigchldIsDefaultDuringTheCommandAndRestoredAfter) {
  // Both an ignored SIGCHLD and a handler are set before the call and must read back unchanged
  // afterwards.
  for (auto handler : {SIG_IGN, &count_signal}) {
    struct sigaction set {}, old {}, after {};
    set.sa_handler = handler;
    sigemptyset(&set.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &set, &old), 0);
    EXPECT_EQ(base::exec("echo x"), "x\n");
    ASSERT_EQ(sigaction(SIGCHLD, &old, &after), 0);
    EXPECT_EQ(after.sa_handler, handler);
  }
}

// Exit codes come back as given up to 255; a death by KILL or TERM is reported as 1, the same
// value as an exec failure.
TEST(ForkAndExec, ExitCodesTable) {
  struct Case {
    std::vector<std::string> argv;
    int expected;
  } cases[] = {
      {{"sh", "-c", "exit 0"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"sh", "-c", "kill -KILL $$"}, 1},
      {{"sh", "-c", "kill -TERM $$"}, 1},
  };
  for (Case& c : cases) {
    Argv argv(c.argv);
    EXPECT_EQ(base::fork_and_exec("/bin/sh", argv.get()), c.expected) << c.argv[2];
  }
}

TEST(ForkAndExec, MissingProgramReportsExecvFailure) {
  Argv argv({"missing"});
  CaptureStderr();
  const int rc = base::fork_and_exec("/opt/velkarin/missing", argv.get());
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  // The number is errno from execv, here 2 because the path does not exist.
  EXPECT_EQ(err, "execv() (/opt/velkarin/missing) failed with code 2\n");

  // No PATH search: a bare name is not found.
  Argv sh({"sh", "-c", "exit 0"});
  CaptureStderr();
  EXPECT_EQ(base::fork_and_exec("sh", sh.get()), 1);
  EXPECT_EQ(GetCapturedStderr(), "execv() (sh) failed with code 2\n");
}

// With kMaxProcessArgv entries there is no room for the closing null within the bound, so both
// functions return 1, as they do for a null path or vector; one entry fewer runs.
TEST(ForkAndExec, VectorIsBoundedBeforeForking) {
  std::vector<std::string> many(base::kMaxProcessArgv, "x");
  many[0] = "true";
  Argv huge(many);
  CaptureStderr();
  EXPECT_EQ(base::fork_and_exec("/bin/true", huge.get()), 1);
  EXPECT_EQ(base::fork_and_exec_as("/bin/true", huge.get(), 0, 0), 1);
  EXPECT_EQ(base::fork_and_exec(nullptr, huge.get()), 1);
  EXPECT_EQ(base::fork_and_exec("/bin/true", nullptr), 1);
  GetCapturedStderr();
  many.pop_back();
  Argv largest(many);
  EXPECT_EQ(base::fork_and_exec("/bin/true", largest.get()), 0);
}

class ForkAndExecAs : public ::testing::Test {
 protected:
  // The directory is opened to everyone so a child running as another user can write there, and
  // the old output is removed so a stale file cannot pass.
  void SetUp() override {
    mkdir(kDir, 0777);
    chmod(kDir, 0777);
    unlink(kOut);
  }
  static constexpr const char* kDir = "/tmp/exec-as";
  static constexpr const char* kOut = "/tmp/exec-as/id";
};

TEST_F(ForkAndExecAs, RunsWithThatUserAndOnlyThatGroup) {
  Argv argv({"sh", "-c", "echo $(id -u) $(id -ru) $(id -g) $(id -rg) $(id -G) > /tmp/exec-as/id; exit 4"});
  EXPECT_EQ(base::fork_and_exec_as("/bin/sh", argv.get(), 65534, 100), 4);
  // Effective and real ids both changed and id -G lists only 100, so no other groups were kept;
  // exit code 4 passes through.
  EXPECT_EQ(testutil::ReadFile(kOut), "65534 65534 100 100 100\n");
}

TEST_F(ForkAndExecAs, FailuresTable) {
  Argv argv({"sh", "-c", "exit 0"});
  CaptureStderr();
  EXPECT_EQ(base::fork_and_exec_as("/opt/velkarin/missing", argv.get(), 65534, 65534), 1);
  EXPECT_EQ(GetCapturedStderr(), "execv() (/opt/velkarin/missing) failed with code 2\n");

  // The all-ones id is no user: the child ends before it runs anything.
  CaptureStderr();
  EXPECT_EQ(base::fork_and_exec_as("/bin/sh", argv.get(), 0xffffffffu, 65534), 1);
  // The bracketed number is errno, here 22.
  EXPECT_EQ(GetCapturedStderr(), "Failed to set uid before executing /bin/sh [22]\n");
  CaptureStderr();
  EXPECT_EQ(base::fork_and_exec_as("/bin/sh", argv.get(), 65534, 0xffffffffu), 1);
  EXPECT_EQ(GetCapturedStderr(), "Failed to set gid before executing /bin/sh [22]\n");
}

// A caller without the right to change identity: the child writes the gid line and never runs
// the program.
TEST_F(ForkAndExecAs, UnprivilegedCallerCannotSwitch) {
  // The helper drops to user 65534 with standard error sent into the pipe; exit 100 means that
  // drop failed. Its own switch to 1000 then fails at the group step with errno 1 and returns 1,
  // and no file appears.
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t helper = fork();
  if (helper == 0) {
    dup2(err[1], 2);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    Argv argv({"sh", "-c", "touch /tmp/exec-as/id"});
    _exit(base::fork_and_exec_as("/bin/sh", argv.get(), 1000, 1000));
  }
  close(err[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "Failed to set gid before executing /bin/sh [1]\n");
  EXPECT_FALSE(testutil::Exists(kOut));
}

}  // namespace
