// The monitor's processes are signalled through the descriptor taken when each was found: a
// monitor that has ended, and whose ID another process has taken since, is passed over, and that
// other process gets no signal. The other process takes the ID through the sandbox's own PID
// namespace, whose next ID a write to ns_last_pid chooses.
#include "component/monitor_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "component/av.h"
#include "process_util.h"
#include "support/engine_fixture.h"
#include "support/process.h"

namespace update::component {
namespace {

const std::string kMonitorPath = AVEngine::kMonitorPath;

// A process that is no monitor, started so that it takes `pid` (a free ID). It blocks SIGTERM, so
// that a SIGTERM sent to it stays pending, where /proc shows it.
class Bystander {
 public:
  explicit Bystander(pid_t pid)
      : pid_(test_support::ForkAt(pid, [] {
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          sigprocmask(SIG_BLOCK, &term, nullptr);
          for (;;) pause();
        })) {}
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  ~Bystander() {
    if (pid_ > 0) test_support::KillAndReap(pid_);
  }

  pid_t pid() const { return pid_; }

  // Whether a SIGTERM waits for the process, sent to the process or to its one thread.
  bool TermPending() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    unsigned long long pending = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        pending |= std::stoull(line.substr(7), nullptr, 16);
      }
    }
    return (pending & (1ull << (SIGTERM - 1))) != 0;
  }

 private:
  const pid_t pid_;
};

class MonitorProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::InstallStandin("vmon", kMonitorPath); }
};

// Found while it ran, ended and its ID taken before the signal: nothing is sent, and quietly.
TEST_F(MonitorProcessTest, MonitorThatEndedAfterItWasFoundIsNotSignalled) {
  std::vector<MonitorProcess> found;
  pid_t pid = -1;
  {
    test_support::Monitor monitor(false);
    pid = monitor.pid();
    found = FindMonitorProcesses(kMonitorPath);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid(), pid);
  }
  Bystander other(pid);
  ASSERT_EQ(other.pid(), pid);
  std::error_code ec;
  EXPECT_FALSE(found[0].Terminate(ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(other.TermPending());
}

// Seen by the scan, ended and its ID taken before the process is opened: what is opened then is
// the other process, which is not taken for the monitor.
TEST_F(MonitorProcessTest, IdTakenBeforeTheOpenIsNotTheMonitor) {
  pid_t pid = -1;
  {
    test_support::Monitor monitor(false);
    pid = monitor.pid();
    ASSERT_EQ(base::GetAllPIDs(kMonitorPath), std::vector<int>{pid});
  }
  Bystander other(pid);
  ASSERT_EQ(other.pid(), pid);
  const MonitorProcess process(pid, kMonitorPath);
  EXPECT_FALSE(process.found());
  std::error_code ec;
  EXPECT_FALSE(process.Terminate(ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(other.TermPending());
}

// A monitor that runs is held and ended.
TEST_F(MonitorProcessTest, RunningMonitorIsSignalled) {
  test_support::Monitor monitor(false);
  const std::vector<MonitorProcess> found = FindMonitorProcesses(kMonitorPath);
  ASSERT_EQ(found.size(), 1u);
  std::error_code ec;
  EXPECT_TRUE(found[0].Terminate(ec));
  EXPECT_FALSE(ec) << ec.message();
  // The stand-in ends on SIGTERM.
  EXPECT_TRUE(monitor.Ends());
}

}  // namespace
}  // namespace update::component
