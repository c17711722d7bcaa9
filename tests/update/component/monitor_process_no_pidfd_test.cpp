// The monitor stopped on a kernel without process descriptors (before 5.3): a seccomp filter,
// set before any case runs, makes pidfd_open fail with ENOSYS as such a kernel does. There the
// monitor is signalled by ID, and only while the process at that ID still has the executable
// and the start time it had when it was found.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "component/av.h"
#include "component/monitor_process.h"
#include "component/process_start.h"
#include "process_util.h"
#include "support/component_fixture.h"

namespace update::component {
namespace {

const std::string kMonitorPath = AVEngine::kMonitorPath;

// pidfd_open answers ENOSYS in this process and every thread and child it has or will have.
class NoPidfdOpen : public ::testing::Environment {
 public:
  void SetUp() override {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0) << strerror(errno);
    ASSERT_EQ(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program), 0)
        << strerror(errno);
  }
};

const auto* const kNoPidfdOpen = ::testing::AddGlobalTestEnvironment(new NoPidfdOpen);

class MonitorWithoutPidfdTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::InstallStandin("vmon", kMonitorPath); }
};

TEST_F(MonitorWithoutPidfdTest, PidfdOpenIsMissing) {
  errno = 0;
  EXPECT_EQ(syscall(SYS_pidfd_open, getpid(), 0), -1);
  EXPECT_EQ(errno, ENOSYS);
}

TEST_F(MonitorWithoutPidfdTest, RunningMonitorIsSignalled) {
  test_support::Monitor monitor(false);
  const std::vector<MonitorProcess> found = FindMonitorProcesses(kMonitorPath);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid(), monitor.pid());
  std::error_code ec;
  EXPECT_TRUE(found[0].Terminate(ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(monitor.Ends());
}

// Found while it ran, ended, and its ID taken by another monitor before the signal: the
// executable is the same, the start time is not, and nothing is sent.
TEST_F(MonitorWithoutPidfdTest, MonitorThatTookAnEndedOnesIdIsNotSignalled) {
  std::vector<MonitorProcess> found;
  pid_t pid = -1;
  std::optional<std::uint64_t> first_start;
  {
    test_support::Monitor monitor(false);
    pid = monitor.pid();
    first_start = ProcessStartTime(pid);
    found = FindMonitorProcesses(kMonitorPath);
    ASSERT_EQ(found.size(), 1u);
    // Start times count clock ticks: the second monitor must start in a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  test_support::Monitor second(false, pid);
  ASSERT_EQ(second.pid(), pid);
  ASSERT_EQ(base::GetPIDExecutable(pid), kMonitorPath);
  ASSERT_NE(ProcessStartTime(pid), first_start);
  std::error_code ec;
  EXPECT_FALSE(found[0].Terminate(ec));
  EXPECT_FALSE(ec) << ec.message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(second.Running());
}

// A monitor that has ended, its ID free: nothing is sent, and quietly.
TEST_F(MonitorWithoutPidfdTest, EndedMonitorIsPassedOver) {
  std::vector<MonitorProcess> found;
  {
    test_support::Monitor monitor(false);
    found = FindMonitorProcesses(kMonitorPath);
    ASSERT_EQ(found.size(), 1u);
  }
  std::error_code ec;
  EXPECT_FALSE(found[0].Terminate(ec));
  EXPECT_FALSE(ec) << ec.message();
}

// The antivirus engine's install stops every running monitor on such a kernel too.
class AvEngineWithoutPidfdTest : public test_support::ComponentTest {
 protected:
  AvEngineWithoutPidfdTest()
      : ComponentTest("/opt/velkarin/vir_sig", "/opt/velkarin/libav.so", "libav_good.so") {}
  void SetUp() override {
    ComponentTest::SetUp();
    test_support::InstallStandin("vmon", kMonitorPath);
  }
};

TEST_F(AvEngineWithoutPidfdTest, InstallStopsRunningMonitors) {
  test_support::Monitor first(false);
  test_support::Monitor second(false);
  AVEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(test_support::ReadFile(test_support::Standin("libav_v7.so"))), ec);
  engine.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(first.Running());
  EXPECT_FALSE(second.Running());
  EXPECT_THAT(log_.Matching("Failed to send SIGTERM"), ::testing::IsEmpty());
  EXPECT_THAT(log_.Matching("Failed to shutdown"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace update::component
