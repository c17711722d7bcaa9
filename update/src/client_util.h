// Client utilities: start-up, logging, progress and after-run helpers of the update program.
#pragma once


#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <system_error>


namespace update {

class ComponentUpdate;

// What the start-up's checks found.
enum class Environment {
  kReady,            // the program may go on, holding the single-instance lock
  kFailed,           // not root, the lock file or a directory could not be made: said already
  kAnotherInstance,  // another update run holds the lock (or took it since it was asked):
                     // nothing said yet, no lock taken
};

// Root, the lock's folder, the single-instance lock, the program's folder and the suite's
// directories, in this order. On kFailed, ec says why: the system's error where the lock file
// could not be made or written (said as the base library's lock says it), EPERM otherwise.
Environment SetupEnvironment(std::error_code& ec);
// What the base library's lock says when another instance holds it: on standard output and, once
// logging is set up, in the log.
void SayAnotherInstanceRunning();
void SetupLogs(bool verbose);
void PrintHelp();
void OnProgressUpdate(uint64_t percent);
// Asks the local websocket service for a vulnerability scan when the configuration wants one
// after a signature update.
void RunVulnScan();
void RefreshComponentVersions(const std::set<std::string>& updated);
void NotifyClient(const ComponentUpdate& run);
bool RefreshPublicIP();


}  // namespace update
