// The process driver: the update run and the progress monitor on two threads of its own.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "client_util.h"
#include "comp_update.h"

namespace update {

// The options that act before the run is set up: `--status` runs instead of it, with no lock
// and as any user; `--random-delay` waits before the lock is taken; `--metrics-dir` names where
// the run's metrics go after it.
struct StartOptions {
  bool status = false;
  bool help = false;  // -h before anything wrong: no run, so nothing to record
  bool verbose = false;       // -v
  std::int64_t warning = 0;   // --warning SECONDS; 0: the default
  std::int64_t critical = 0;  // --critical SECONDS; 0: the default
  std::int64_t random_delay = 0;
  std::string metrics_dir;
  std::string error;          // the first option that is wrong, in one line; empty when none
};

// Reads the start options from the command line and checks every option, those that Updater::
// ParseArguments reads as well, so that a wrong one is refused before any wait or lock. False
// when one is unknown, lacks its value or has a bad one: `error` then says which, and nothing
// is printed.
bool ReadStartOptions(int argc, const char** argv, StartOptions& options);

class Updater {
 public:
  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Parses the command line into the run (may end the process for -h or a bad option), then
  // sets up logging.
  void ParseArguments(int argc, const char** argv);
  void PostUpdateRun();
  // The monitor hands each percentage to `report`.
  void PostProgressMonitor(void (*report)(uint64_t) = OnProgressUpdate);
  // Runs the event loop on one thread per posted job; returns when all have ended. When one of
  // the threads cannot be made, no job runs: the failure is logged, the threads already made end,
  // and the process ends with exit code 1.
  void RunJobs();
  void Stop() { event_loop.stop(); }
  const ComponentUpdate& GetComponentUpdate() const { return update_run; }
  // The record of the runs before this one, for the run to obey and add to.
  void SetRecord(status::Record record) { update_run.SetRecord(std::move(record)); }

 private:
  friend class UpdaterTestPeer;  // tests post to the event loop directly

  // Posts a job to the event loop and counts it. An exception that escapes the job ends in
  // RunEventLoop, which logs it under `name`; the process and the other job go on.
  template <typename Job>
  void PostJob(const char* name, Job job);
  // One pool thread's share of the event loop.
  void RunEventLoop();

  asio::io_context event_loop;
  std::atomic<uint64_t> posted_jobs{0};
  bool verbose_logging = false;
  ComponentUpdate update_run;
};

}  // namespace update
