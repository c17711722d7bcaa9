// The monitor's processes are signalled through the descriptor taken when each was found: a
// monitor that has ended, and whose ID another process has taken since, is passed over, and that
// other process gets no signal. The other process takes the ID through the sandbox's own PID
// namespace, whose next ID a write to ns_last_pid chooses.
#include "component/monitor_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "component/av.h"
#include "process_util.h"
#include "support/engine_fixture.h"

namespace update::component {
namespace {

const std::string kMonitorPath = AVEngine::kMonitorPath;

// A process that is no monitor, started so that it takes `pid` (a free ID). It blocks SIGTERM, so
// that a SIGTERM sent to it stays pending, where /proc shows it.
class Bystander {
 public:
  explicit Bystander(pid_t pid) {
    for (int attempt = 0; attempt < 20 && pid_ != pid; ++attempt) {
      Stop();
      std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1 << std::flush;
      pid_ = fork();
      if (pid_ == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        for (;;) pause();
      }
    }
  }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  ~Bystander() { Stop(); }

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
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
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
  // The stand-in ends on SIGTERM; it is reaped when `monitor` goes.
  for (int i = 0; i < 500 && monitor.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(monitor.Running());
}

}  // namespace
}  // namespace update::component
