// The process driver: the update run and the progress monitor on two threads of its own.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <utility>

#include "client_util.h"
#include "comp_update.h"
#include "options.h"

namespace update {

class Updater {
 public:
  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // What the command line asks of the run: the components, in its order, and the time of each
  // attempt at a server.
  void TakeOptions(const Options& options);
  void PostUpdateRun();
  // The monitor hands each percentage to `report`.
  void PostProgressMonitor(void (*report)(uint64_t) = OnProgressUpdate);
  // Runs the event loop on one thread per posted job; returns when all have ended. False when
  // one of the threads cannot be made: then no job has run, the failure is logged and the threads
  // already made have ended.
  bool RunJobs();
  void Stop() { event_loop.stop(); }
  const ComponentUpdate& GetComponentUpdate() const { return update_run; }
  // The record of the runs before this one, for the run to obey and add to.
  void SetRecord(status::Record record) { update_run.SetRecord(std::move(record)); }
  // What makes the gates the run's exchanges judge their responses by.
  void SetGatesMaker(GatesMaker make_gates) { update_run.SetGatesMaker(std::move(make_gates)); }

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
  ComponentUpdate update_run;
};

}  // namespace update
