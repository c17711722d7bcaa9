#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proc_find.h"

namespace {

std::string cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Options {
  uid_t uid = 0;              // 0: stay root
  std::vector<std::string> env;
  bool ignore_term = false;
};

// A sleeping process whose first argument (what the searches read) is `title`; returns once the
// new command line is in place.
pid_t spawn(const std::string& title, const Options& o = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (o.ignore_term) signal(SIGTERM, SIG_IGN);  // stays ignored across exec
    if (o.uid != 0 && (setgid(o.uid) != 0 || setuid(o.uid) != 0)) _exit(120);
    std::vector<std::string> env = o.env;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string t = title, secs = "60";
    char* argv[] = {&t[0], &secs[0], nullptr};
    execve("/bin/sleep", argv, envp.data());
    _exit(127);
  }
  for (int i = 0; i < 1000 && cmdline(pid).compare(0, title.size() + 1, title + '\0') != 0; ++i)
    usleep(2000);
  return pid;
}

// Ends a spawned process and answers how it ended: the signal, or 1000 + exit code.
int reap(pid_t pid, bool kill_first = true) {
  if (kill_first) kill(pid, SIGKILL);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
}

TEST(ProcFind, ExactAndSuffixMatchTable) {
  pid_t tray = spawn("/opt/velkarin/glimtab");
  struct Case {
    const char* name;
    int exact;
    bool found;
  } cases[] = {
      {.name = "/opt/velkarin/glimtab", .exact = 1, .found = true},
      {.name = "glimtab", .exact = 1, .found = false},
      {.name = "/opt/velkarin/glimta", .exact = 1, .found = false},
      {.name = "glimtab", .exact = 0, .found = true},
      {.name = "/glimtab", .exact = 0, .found = true},
      {.name = "velkarin/glimtab", .exact = 0, .found = true},
      {.name = "/opt/velkarin/glimtab", .exact = 0, .found = false},  // equal is not longer
      {.name = "tab2", .exact = 0, .found = false},
      {.name = "", .exact = 1, .found = false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(proc_find(c.name, c.exact), c.found ? tray : -1) << c.name << " exact=" << c.exact;
  EXPECT_EQ(proc_find(nullptr, 1), -1);
  reap(tray);
  EXPECT_EQ(proc_find("/opt/velkarin/glimtab", 1), -1);
}

TEST(ProcFind, TitleWithSpacesKeepsOnlyItsFirstWord) {
  pid_t p = spawn("/opt/velkarin/glimtab: worker for display 0");
  EXPECT_EQ(proc_find("/opt/velkarin/glimtab:", 1), p);
  EXPECT_EQ(proc_find("/opt/velkarin/glimtab: worker", 1), -1);
  EXPECT_EQ(proc_find("display", 0), -1);
  reap(p);
}

TEST(ProcFind, FindsTheCallerItself) {
  const std::string self = cmdline(getpid()).c_str();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(proc_find(self.c_str(), 1), getpid());
}

TEST(ProcFind, FirstMatchInDirectoryOrder) {
  pid_t a = spawn("/opt/velkarin/vmon");
  pid_t b = spawn("/opt/velkarin/vmon");
  // /proc lists processes by increasing id.
  EXPECT_EQ(proc_find("/opt/velkarin/vmon", 1), std::min(a, b));
  reap(a);
  EXPECT_EQ(proc_find("/opt/velkarin/vmon", 1), b);
  reap(b);
}

TEST(ProcFindEnv, OwnerAndEnvironment) {
  Options nobody;
  nobody.uid = 65534;
  nobody.env = {"HOME=/", "DISPLAY_X=:1", "DISPLAY=:0"};
  pid_t user = spawn("/opt/velkarin/glimtablauncher", nobody);
  Options root;
  root.env = {"HOME=/root"};
  pid_t admin = spawn("/usr/local/bin/glimtablauncher", root);

  // Exact: owner only, environment not consulted.
  EXPECT_EQ(proc_find_env("/opt/velkarin/glimtablauncher", 65534, 1, "NOPE"), user);
  EXPECT_EQ(proc_find_env("/opt/velkarin/glimtablauncher", 0, 1, "NOPE"), -1);
  EXPECT_EQ(proc_find_env("/opt/velkarin/glimtablauncher", -1, 1, nullptr), user);
  // Suffix: the owner filter picks between the two, the variable must be present.
  EXPECT_EQ(proc_find_env("/glimtablauncher", 65534, 0, "DISPLAY"), user);
  EXPECT_EQ(proc_find_env("/glimtablauncher", 0, 0, "HOME"), admin);
  EXPECT_EQ(proc_find_env("/glimtablauncher", 0, 0, "DISPLAY"), -1);
  EXPECT_EQ(proc_find_env("/glimtablauncher", 65534, 0, "XAUTHORITY"), -1);
  EXPECT_EQ(proc_find_env("/glimtablauncher", 12345, 0, "HOME"), -1);
  reap(user);
  reap(admin);
}

TEST(KillAllProcess, SignalsEveryExactMatchAndReturns) {
  pid_t a = spawn("/opt/velkarin/vmon");
  pid_t b = spawn("/opt/velkarin/vmon");
  pid_t other = spawn("/opt/velkarin/vmon2");
  pid_t suffix = spawn("/usr/opt/velkarin/vmon");
  base::killAllProcess("/opt/velkarin/vmon");
  EXPECT_EQ(reap(a, false), SIGTERM);
  EXPECT_EQ(reap(b, false), SIGTERM);
  EXPECT_EQ(proc_find("/opt/velkarin/vmon2", 1), other);
  EXPECT_EQ(proc_find("/usr/opt/velkarin/vmon", 1), suffix);
  reap(other);
  reap(suffix);
}

// A process that ignores SIGTERM neither holds the stop for ever nor shields the others.
TEST(KillAllProcess, StubbornProcessDoesNotHangTheStop) {
  Options stubborn;
  stubborn.ignore_term = true;
  pid_t first = spawn("/opt/velkarin/vmon", stubborn);
  pid_t second = spawn("/opt/velkarin/vmon");
  ASSERT_LT(first, second);
  base::killAllProcess("/opt/velkarin/vmon");
  EXPECT_EQ(reap(second, false), SIGTERM);
  EXPECT_EQ(proc_find("/opt/velkarin/vmon", 1), first);
  EXPECT_EQ(reap(first), SIGKILL);
}

TEST(KillAllProcess, CallerMatchingItsOwnNameIsSignalledToo) {
  // The helper shares this program's command line, so this process matches as well: it ignores
  // SIGTERM while the helper runs.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ign, &old);
  pid_t helper = fork();
  if (helper == 0) {
    signal(SIGTERM, SIG_DFL);
    const std::string self = cmdline(getpid()).c_str();
    base::killAllProcess(self.c_str());
    _exit(0);  // not reached: the search finds the caller
  }
  ASSERT_GT(helper, 0);
  const int how = reap(helper, false);
  sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(how, SIGTERM);
}

// Whether a spawned process is still running (not ended, not yet reaped).
bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// No process carries the name: the call returns and signals nobody, near misses and the caller
// included (a SIGTERM to the caller would end this test program).
TEST(KillAllProcess, NothingToStop) {
  const std::vector<pid_t> near = {
      spawn("/opt/velkarin/not-running2"),      // longer
      spawn("/usr/opt/velkarin/not-running"),   // ends with the name
      spawn("opt/velkarin/not-running"),        // shorter
      spawn("/opt/velkarin/not-runnin"),
      spawn("/opt/velkarin/not-running:x y"),  // first word differs
  };
  for (const char* name : {"/opt/velkarin/not-running", static_cast<const char*>(nullptr), ""})
    base::killAllProcess(name);
  usleep(100 * 1000);  // time enough for a stray signal to land
  for (pid_t pid : near) {
    SCOPED_TRACE(cmdline(pid));
    EXPECT_TRUE(running(pid));
    EXPECT_EQ(reap(pid), SIGKILL);  // ended by this test, not by a SIGTERM of the call
  }
}

}  // namespace
