#include "component/monitor_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    open_error_.assign(errno, std::generic_category());
    found_ = true;
    return;
  }
  // Read after the open: when another process took the ID between the scan and the open, this
  // names that process's executable.
  found_ = base::GetPIDExecutable(pid) == executable;
  if (!found_) pidfd_.Reset();
}

bool MonitorProcess::Terminate(std::error_code& ec) const {
  ec = open_error_;
  if (ec || !pidfd_.ok()) return false;
  if (PidfdSendSignal(pidfd_.get(), SIGTERM) == 0) return true;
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
