// Client utilities: start-up, logging, progress and after-run helpers of the update program.
#pragma once


#include <cstdint>
#include <memory>
#include <set>
#include <string>


namespace update {

class ComponentUpdate;

// Root, the suite's directories and the single-instance lock; true when the program may go on.
bool SetupEnvironment();
// Whether another update run holds the single-instance lock (SetupEnvironment would refuse this
// one). Takes no lock and creates nothing.
bool AnotherInstanceRunning();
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
