// A process of the antivirus monitor, held through a process descriptor from the moment it is
// found. A signal sent through the descriptor reaches that process or none: a process that ended
// after it was found, and whose ID another process then took, is not signalled in its place.
//
// Kernels before 5.3 have no process descriptors. There the process is held by its ID and its
// start time, both checked with its executable just before the signal goes by ID: a process
// that took the ID since has another start time, and is passed over.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "unique_fd.h"

namespace update::component {

class MonitorProcess {
 public:
  // Opens the process `pid`, then checks that it runs `executable`: the check comes after the
  // open, so that a process that took the ID before the open is not the one held.
  MonitorProcess(int pid, const std::string& executable);

  int pid() const { return pid_; }
  // Whether the process ran `executable` once it was open, or could not be opened for another
  // reason than having ended (then Terminate reports that reason).
  bool found() const { return found_; }
  // Sends SIGTERM. False with `ec` clear when the process has ended since it was found (nothing
  // was sent); false with `ec` set when the signal could not be sent.
  bool Terminate(std::error_code& ec) const;

 private:
  // Held by ID and start time, where the kernel has no process descriptors.
  void FindByStartTime(const std::string& executable);
  bool TerminateByStartTime(std::error_code& ec) const;

  int pid_;
  base::UniqueFd pidfd_;
  std::error_code open_error_;
  bool found_ = false;
  // Set only when the process is held by ID and start time.
  bool by_start_time_ = false;
  std::uint64_t start_time_ = 0;
  std::string executable_;
};

// The processes that run `executable` now, each held as it is found.
std::vector<MonitorProcess> FindMonitorProcesses(const std::string& executable);

}  // namespace update::component
