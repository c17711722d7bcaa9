// The process driver: the update run and the progress monitor on a pool of two threads.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>

#include "comp_update.h"

namespace update {

class Updater {
 public:
  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Parses the command line into the run (may end the process for -h or a bad option), then
  // sets up logging.
  void ParseArguments(int argc, const char** argv);
  void RunComponentUpdate();
  void RunProgressMonitor();
  // Runs the event loop on one thread per posted job; returns when all have ended.
  void Run();
  void Stop() { event_loop.stop(); }
  const ComponentUpdate& GetComponentUpdate() const { return update_run; }

 private:
  asio::io_context event_loop;
  std::atomic<uint64_t> posted_jobs{0};
  bool verbose_logging = false;
  ComponentUpdate update_run;
};

}  // namespace update
