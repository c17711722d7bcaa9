#include "component/monitor_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "component/process_start.h"
#include "process_util.h"

namespace update::component {

namespace {

// The C library may lack wrappers for these two calls; the kernel has them since 5.3 and 5.1.
int PidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

MonitorProcess::MonitorProcess(int pid, const std::string& executable) : pid_(pid) {
  pidfd_.Reset(PidfdOpen(pid));
  if (!pidfd_.ok()) {
    // A process that has ended is no longer there to be found.
    if (errno == ESRCH) return;
    if (errno == ENOSYS) {
      FindByStartTime(executable);
      return;
    }
    open_error_.assign(errno, std::generic_category());
    found_ = true;
    return;
  }
  // Read after the open: when another process took the ID between the scan and the open, this
  // names that process's executable.
  found_ = base::GetPIDExecutable(pid) == executable;
  if (!found_) pidfd_.Reset();
}

// The start time is read before the executable and again after it: when both readings agree,
// the executable read between them was that process's.
void MonitorProcess::FindByStartTime(const std::string& executable) {
  const std::optional<std::uint64_t> before = ProcessStartTime(pid_);
  if (!before || base::GetPIDExecutable(pid_) != executable) return;
  if (ProcessStartTime(pid_) != before) return;
  by_start_time_ = true;
  start_time_ = *before;
  executable_ = executable;
  found_ = true;
}

bool MonitorProcess::Terminate(std::error_code& ec) const {
  ec = open_error_;
  if (ec) return false;
  if (by_start_time_) return TerminateByStartTime(ec);
  if (!pidfd_.ok()) return false;
  if (PidfdSendSignal(pidfd_.get(), SIGTERM) == 0) return true;
  if (errno != ESRCH) ec.assign(errno, std::generic_category());
  return false;
}

// The checks come just before the signal. A process that ended and whose ID was taken in the
// few instructions between them and kill() would still get it: the kernel offers no way to
// close that window without process descriptors.
bool MonitorProcess::TerminateByStartTime(std::error_code& ec) const {
  ec.clear();
  if (ProcessStartTime(pid_) != start_time_) return false;
  if (base::GetPIDExecutable(pid_) != executable_) return false;
  if (ProcessStartTime(pid_) != start_time_) return false;
  if (kill(pid_, SIGTERM) == 0) return true;
  if (errno != ESRCH) ec.assign(errno, std::generic_category());
  return false;
}

std::vector<MonitorProcess> FindMonitorProcesses(const std::string& executable) {
  std::vector<MonitorProcess> found;
  for (int pid : base::GetAllPIDs(executable)) {
    MonitorProcess process(pid, executable);
    if (process.found()) found.push_back(std::move(process));
  }
  return found;
}

}  // namespace update::component
