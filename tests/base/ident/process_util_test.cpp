/*
 * Tests the process, user, login and scan-status helpers, mostly by launching the ident_argdump
 * test program and checking what it leaves behind. As the tests use it, that program stays alive
 * while ARGDUMP_WAIT is set, records its arguments and IDs in the files named by ARGDUMP_OUT and
 * ARGDUMP_IDS, and exits with the number that follows an x argument. start() and the fixtures set
 * up the environment before each launch, and the test that starts a process kills and reaps it.
 * Login records are written straight into the utmp file, and a reply socket run by the test
 * answers the scan query.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include "process_util.h"
#include "support/process.h"
#include "support/reply_peer.h"

namespace {

// Built during static initialization, so VLK_BINARY_DIR must be set before the test binary starts.
const std::string kArgdump = std::string(std::getenv("VLK_BINARY_DIR")) + "/tests/base/ident/ident_argdump";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }


// Gives the exit code, the negated signal number for a signalled child, or -1000 when waitpid
// fails, so the three outcomes never overlap.
int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Starts `exe` with the given environment and waits until it has exec'd.
pid_t start(const std::string& exe, std::vector<std::string> env) {
  // Keeps the started program alive and marks its environment, so the loop below can tell when the
  // new image is in place.
  env.push_back("ARGDUMP_WAIT=1");
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> envp;
    // The pointers reach into the child's copy of env, which lives until execve replaces the
    // image.
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  // The exe link changes before the new environment is in place: wait for the latter.
  const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
  // Polls at most 400 times at 5 ms, about two seconds, and returns the pid even if the marker
  // never shows up.
  for (int i = 0; i < 400 && slurp(environ).find("ARGDUMP_WAIT=1") == std::string::npos; ++i)
    usleep(5000);
  return pid;
}

using test_support::KillAndReap;

TEST(Processes, AllPidsOfAnExecutable) {
  // Two copies of one binary, so only the exact executable path tells them apart.
  sh("mkdir -p /opt/velkarin && cp " + kArgdump + " /opt/velkarin/vmon && cp " + kArgdump +
     " /opt/velkarin/vmon-old");
  pid_t a = start("/opt/velkarin/vmon", {});
  pid_t b = start("/opt/velkarin/vmon", {});
  pid_t gone = start("/opt/velkarin/vmon-old", {});
  sh("ln -sf /opt/velkarin/vmon /tmp/vmon-link");
  // The old binary is deleted and a new one put in its place: the running one no longer matches.
  sh("rm /opt/velkarin/vmon-old && cp " + kArgdump + " /opt/velkarin/vmon-old");

  // Only the two live processes of this exact path match; they are sorted before comparing because
  // the scan order is not fixed.
  std::vector<int> pids = base::GetAllPIDs("/opt/velkarin/vmon");
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int>{std::min(a, b), std::max(a, b)}));
  EXPECT_TRUE(base::GetAllPIDs("/opt/velkarin/vmon-old").empty());
  // The exe link of the process whose file was replaced reads with the kernel's " (deleted)"
  // suffix.
  EXPECT_EQ(base::GetPIDExecutable(gone), "/opt/velkarin/vmon-old (deleted)");
  // A trailing slash, a symlink to the binary and an empty path each match nothing.
  EXPECT_TRUE(base::GetAllPIDs("/opt/velkarin/vmon/").empty());
  EXPECT_TRUE(base::GetAllPIDs("/tmp/vmon-link").empty());
  EXPECT_TRUE(base::GetAllPIDs("").empty());

  EXPECT_EQ(base::GetPIDComm(a), "vmon");
  // The command is the raw cmdline with its terminating NUL: 18 characters of path plus one gives
  // 19.
  EXPECT_EQ(base::GetPIDCommand(a), std::string("/opt/velkarin/vmon\0", 19));
  KillAndReap(a);
  KillAndReap(b);
  KillAndReap(gone);
  // Once the process is reaped, every lookup for its pid gives an empty string.
  EXPECT_EQ(base::GetPIDExecutable(a), "");
  EXPECT_EQ(base::GetPIDComm(a), "");
  EXPECT_EQ(base::GetPIDCommand(a), "");
  EXPECT_TRUE(base::GetAllPIDs("/opt/velkarin/vmon").empty());
}

TEST(Processes, EnvironmentEntry) {
  // The entries include an empty string and a non-UTF-8 byte, to check that neither breaks the
  // scan.
  pid_t p = start(kArgdump, {"PATHEXT=.COM;.EXE", "PATH=/usr/bin", "", "BIN=a\xff" "b", "LAST=unterminated"});
  // The key matches as a prefix and the first entry wins, so PATH returns the PATHEXT entry; only
  // PATH= selects PATH itself, and the whole entry is returned.
  EXPECT_EQ(base::GetProcessEnv(p, "PATH"), "PATHEXT=.COM;.EXE");
  EXPECT_EQ(base::GetProcessEnv(p, "PATH="), "PATH=/usr/bin");
  EXPECT_EQ(base::GetProcessEnv(p, "BIN"), "BIN=a\xff" "b");
  EXPECT_EQ(base::GetProcessEnv(p, "NOPE"), "");
  // A pid with no process gives an empty string.
  EXPECT_EQ(base::GetProcessEnv(999999, "PATH"), "");
  KillAndReap(p);
}

TEST(Processes, EnvironmentIsNotPrinted) {
  pid_t p = start(kArgdump, {"SECRET_TOKEN=hunter2"});
  testing::internal::CaptureStdout();
  // Standard output is captured to show that the lookup prints nothing of the environment.
  EXPECT_EQ(base::GetProcessEnv(p, "SECRET_TOKEN"), "SECRET_TOKEN=hunter2");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  KillAndReap(p);
}

TEST(Users, NameToUid) {
  EXPECT_EQ(base::name_to_uid("root"), 0u);
  // A null name and an unknown name both give (uid_t)-1.
  EXPECT_EQ(base::name_to_uid(nullptr), static_cast<uid_t>(-1));
  EXPECT_EQ(base::name_to_uid("no-such-user-here"), static_cast<uid_t>(-1));
}

TEST(Users, EffectiveUserBackToRoot) {
  // The ID changes happen in a child so the test process stays root; exits 10 to 13 show which
  // step failed.
  pid_t child = fork();
  if (child == 0) {
    // Only the effective ID changes; real and saved stay root, so a way back to root exists.
    if (seteuid(65534) != 0) _exit(10);
    base::do_setuid();
    if (geteuid() != 0) _exit(11);
    if (seteuid(65534) != 0) _exit(12);
    base::undo_setuid();
    _exit(geteuid() == 0 ? 0 : 13);
  }
  EXPECT_EQ(wait_exit(child), 0);
  // With every ID dropped there is no way back: undo_setuid ends the process with 255.
  child = fork();
  if (child == 0) {
    // All three IDs are dropped, so no way back to root remains.
    if (setresuid(65534, 65534, 65534) != 0) _exit(10);
    base::do_setuid();  // only complains
    base::undo_setuid();
    _exit(0);
  }
  EXPECT_EQ(wait_exit(child), 255);
}

class Create : public ::testing::Test {
 protected:
  // Removes output files left by an earlier run so they cannot pass for this one; the variables
  // are inherited by each child.
  void SetUp() override {
    unlink("/tmp/args");
    unlink("/tmp/ids");
    setenv("ARGDUMP_OUT", "/tmp/args", 1);
    setenv("ARGDUMP_IDS", "/tmp/ids", 1);
  }
  void TearDown() override {
    unsetenv("ARGDUMP_OUT");
    unsetenv("ARGDUMP_IDS");
  }
};

TEST_F(Create, SplitsTheArgumentText) {
  // Spaces, tabs and newlines split words, empty quotes add no argument, and quoted parts next to
  // plain text join into one word.
  const struct { const char* text; std::string args; } cases[] = {
      {"-a 'two words'", "[-a][two words]"},
      {"  lead\ttab\nnl  ", "[lead][tab][nl]"},
      {"'' \"\" x", "[x]"},
      {"a'b'\"c d\"e", "[abc de]"},
      {"'it\"s' q", "[its q]"},  // the double quote toggles inside single quotes and is dropped
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unlink("/tmp/args");
    pid_t pid = base::CreateProcess(false, nullptr, kArgdump.c_str(), c.text);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(slurp("/tmp/args"), c.args);
  }
  // A null argument text still starts the program.
  pid_t pid = base::CreateProcess(false, nullptr, kArgdump.c_str(), nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(Create, ArgumentVectorLimit) {
  std::string text;
  // 1022 words of "a" come back as 1022 bracketed "[a]", 3 bytes each, 3066 in all.
  for (int i = 0; i < 1022; ++i) text += "a ";
  pid_t pid = base::CreateProcess(false, nullptr, kArgdump.c_str(), text.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(slurp("/tmp/args").size(), 1022u * 3);
  text += "b";
  unlink("/tmp/args");
  // One more word makes the call return -1, and the missing output file shows the program never
  // ran.
  EXPECT_EQ(base::CreateProcess(false, nullptr, kArgdump.c_str(), text.c_str()), -1);
  EXPECT_EQ(access("/tmp/args", F_OK), -1);
}

TEST_F(Create, PathSearchAndMissingProgram) {
  // A bare name is found through PATH; a missing program still gives a pid, and that child exits
  // with 1.
  pid_t pid = base::CreateProcess(false, nullptr, "true", nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  pid = base::CreateProcess(false, nullptr, "/nonexistent/program", nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 1);
}

TEST_F(Create, RunsAsTheUserAndNeverAsRootByMistake) {
  sh("grep -q '^vlkuser:' /etc/passwd || (echo 'vlkuser:x:4321:4321::/tmp:/bin/sh' >> /etc/passwd && "
     "echo 'vlkuser:x:4321:' >> /etc/group)");
  sh("grep -q '^vlkloner:' /etc/passwd || echo 'vlkloner:x:4322:100::/tmp:/bin/sh' >> /etc/passwd");
  // Lets the unprivileged children create their output files in /tmp.
  sh("chmod 1777 /tmp");
  struct { const char* user; std::string ids; } cases[] = {
      {"vlkuser", "4321 4321 0"},   // same-name group set, supplementary groups dropped
      {"vlkloner", "4322 0 0"},     // no group of that name: only the user changes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    unlink("/tmp/ids");
    unlink("/tmp/args");
    pid_t pid = base::CreateProcess(true, c.user, kArgdump.c_str(), "x0");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(slurp("/tmp/ids"), c.ids);
  }
  // A user that cannot be switched to: the child ends before the program starts.
  unlink("/tmp/ids");
  testing::internal::CaptureStderr();
  // With an unknown user the child reports errno 22 (EINVAL) on stderr and exits 1 before the
  // program runs, so no ids file is written.
  pid_t pid = base::CreateProcess(true, "no-such-user-here", kArgdump.c_str(), "x0");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("setuid() failed in CreateProcess [22]"),
            std::string::npos);
  EXPECT_EQ(access("/tmp/ids", F_OK), -1);
  // Without the flag the user name is ignored.
  pid = base::CreateProcess(false, "vlkuser", kArgdump.c_str(), "x0");
  EXPECT_EQ(wait_exit(pid), 0);
  // Without the flag the program runs as root, so its IDs start with 0 0.
  EXPECT_EQ(slurp("/tmp/ids").substr(0, 4), "0 0 ");
}

TEST(RunCmd, WaitsAndReportsStatus) {
  std::string exe = kArgdump;
  char* argv3[] = {&exe[0], const_cast<char*>("x3"), nullptr};
  testing::internal::CaptureStdout();
  // The raw wait status is returned, exit 3 shifted left by 8 giving 768, and the exit line is
  // printed; without waiting the call returns 0 and the test reaps the child itself.
  EXPECT_EQ(base::runCmd("/tmp", argv3, true), 768);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Child exited with status: 3\n");
  EXPECT_EQ(base::runCmd("/tmp", argv3, false), 0);
  wait(nullptr);
  // No PATH search: a bare name fails to execute and the child ends with 1.
  char* bare[] = {const_cast<char*>("true"), nullptr};
  testing::internal::CaptureStdout();
  // Exit 1 from the failed exec shows up as 1<<8 = 256.
  EXPECT_EQ(base::runCmd("/tmp", bare, true), 256);
  testing::internal::GetCapturedStdout();
  // A directory that cannot be entered is reported, and the program still runs.
  char* argv0[] = {&exe[0], const_cast<char*>("x0"), nullptr};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(base::runCmd("/nonexistent", argv0, true), 0);
  testing::internal::GetCapturedStdout();
  // The chdir failure is reported with errno 2 (ENOENT) and no newline, and the program still
  // exits 0.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "chdir() failed while running " + exe + " [2]");
  // Ended by a signal: 0.
  char* sh_argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                     const_cast<char*>("kill -9 $$"), nullptr};
  // A child ended by a signal is expected to give 0, not a signal status.
  EXPECT_EQ(base::runCmd("/tmp", sh_argv, true), 0);
}

// An unrelated child of the caller that has already ended (a zombie) when the command starts.
TEST(RunCmd, WaitsForItsOwnChildOnly) {
  pid_t unrelated = fork();
  if (unrelated == 0) _exit(7);
  ASSERT_GT(unrelated, 0);
  siginfo_t info{};
  // WNOWAIT sees the child's exit but leaves it unreaped, so it is still a zombie when runCmd
  // waits.
  ASSERT_EQ(waitid(P_PID, unrelated, &info, WEXITED | WNOWAIT), 0);  // ended, not yet reaped

  std::string exe = kArgdump;
  char* argv3[] = {&exe[0], const_cast<char*>("x3"), nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(base::runCmd("/tmp", argv3, true), 768);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Child exited with status: 3\n");
  // The unrelated child is still there for its owner to collect, and no other child is left.
  EXPECT_EQ(wait_exit(unrelated), 7);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A signal that interrupts the wait neither ends it early nor leaves the child behind.
TEST(RunCmd, WaitSurvivesSignals) {
  struct sigaction on_alarm {}, old {};
  // A no-op handler, so each alarm only interrupts the wait.
  on_alarm.sa_handler = [](int) {};
  on_alarm.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR
  ASSERT_EQ(sigaction(SIGALRM, &on_alarm, &old), 0);
  // Fires every 20 ms, about 15 times during the 0.3 s command.
  itimerval every{{0, 20 * 1000}, {0, 20 * 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  char* sh_argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                     const_cast<char*>("sleep 0.3; exit 5"), nullptr};
  testing::internal::CaptureStdout();
  const int status = base::runCmd("/tmp", sh_argv, true);
  const std::string out = testing::internal::GetCapturedStdout();
  itimerval off{};
  // The timer and handler are put back before the checks, so a failing expectation leaves no alarm
  // running.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  // Exit 5 shifted left by 8, 1280, proves the wait ran until the child really exited.
  EXPECT_EQ(status, 5 << 8);
  EXPECT_EQ(out, "Child exited with status: 5\n");
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

void write_utmp(const std::vector<std::pair<short, std::string>>& records) {
  std::ofstream out("/var/run/utmp", std::ios::binary | std::ios::trunc);
  for (const auto& r : records) {
    utmp u{};
    // Checks that the records written match the utmp layout the helpers read, 384 bytes each.
    static_assert(sizeof(u) == 384, "login record layout");
    u.ut_type = r.first;
    // A 32-character name fills ut_user with no terminating NUL, which tests that the whole field
    // is read.
    std::strncpy(u.ut_user, r.second.c_str(), sizeof(u.ut_user));
    out.write(reinterpret_cast<const char*>(&u), sizeof(u));
  }
}

TEST(Login, WaitForLoginUser) {
  unlink("/var/run/utmp");
  std::string user = "unchanged";
  // With no utmp file the call returns false and leaves the output untouched.
  EXPECT_FALSE(base::WaitForLoginUser(user));
  EXPECT_EQ(user, "unchanged");
  // Types 2, 6 and 7 are BOOT_TIME, LOGIN_PROCESS and USER_PROCESS; the (unknown) user record is
  // skipped, and the first real user is expected rather than bob.
  write_utmp({{2, "reboot"}, {7, "(unknown)"}, {6, "LOGIN"}, {7, std::string(32, 'u')}, {7, "bob"}});
  ASSERT_TRUE(base::WaitForLoginUser(user));
  EXPECT_EQ(user, std::string(32, 'u'));
  // Nobody logged in yet: the call waits and finds the user written later.
  write_utmp({{7, "(unknown)"}});
  // Writes the real user after one second, while the call below is still waiting.
  std::thread later([] {
    sleep(1);
    write_utmp({{7, "carol"}});
  });
  ASSERT_TRUE(base::WaitForLoginUser(user));
  later.join();
  EXPECT_EQ(user, "carol");
}

// The scanner's endpoint, answered by a REP socket in a thread of the test with a fixed reply.
class ScanQuery : public ::testing::Test {
 protected:
  static constexpr const char* kUrl = "ipc:///var/run/velkarin/c3a7f0e1d9b24c86a05e7d3b19f2c64a.ipc";
  void SetUp() override { sh("mkdir -p /var/run/velkarin"); }
  // Answers one request with `reply`; returns the request received.
  static std::string serve_once(const std::string& reply, bool& ok) {
    test_support::ReplyPeer peer(kUrl, reply, 5000);
    ok = base::IsOnDemandScanRunning();
    return peer.request();
  }
};

TEST_F(ScanQuery, AnswerPrefixRules) {
  const struct { std::string reply; bool running; } cases[] = {
      {.reply = "AvRunning", .running = true},
      {.reply = std::string("AvRunning\0", 10), .running = true},
      {.reply = "Av", .running = true},
      {.reply = "", .running = true},
      {.reply = "AvRunningX", .running = false},
      {.reply = "AvStopped", .running = false},
      {.reply = std::string("AvRunning\0tail", 14), .running = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    bool running = false;
    std::string request = serve_once(c.reply, running);
    EXPECT_EQ(running, c.running);
    // The request is 25 characters of JSON plus a terminating NUL, 26 bytes.
    EXPECT_EQ(request, std::string("{\"command\":\"IsAvRunning\"}\0", 26));
  }
}

TEST_F(ScanQuery, AbsentScannerIsNotRunning) {
  // With the socket file gone, the query finds no scanner and reports false.
  unlink("/var/run/velkarin/c3a7f0e1d9b24c86a05e7d3b19f2c64a.ipc");
  EXPECT_FALSE(base::IsOnDemandScanRunning());
}

}  // namespace
