#include "updater.h"

#include <getopt.h>
#include <stdlib.h>

#include <exception>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "client_util.h"
#include "vlkc_log.h"

namespace update {

void Updater::ParseArguments(int argc, const char** argv) {
  static const struct option kOptions[] = {
      {"object", required_argument, nullptr, 'o'},
      {"feature", required_argument, nullptr, 'f'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  for (;;) {
    const int opt = getopt_long(argc, const_cast<char* const*>(argv), "o:f:vh", kOptions, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'o':
        update_run.AddComponent(optarg);
        break;
      case 'f':
        update_run.AddFeature(optarg);
        break;
      case 'v':
        verbose_logging = true;
        break;
      case 'h':
        PrintHelp();
        exit(0);
      default:
        PrintHelp();
        exit(1);
    }
  }
  SetupLogs(verbose_logging);
}

template <typename Job>
void Updater::PostJob(const char* name, Job job) {
  asio::post(event_loop, [name, job = std::move(job)]() mutable {
    try {
      job();
    } catch (const std::exception& e) {
      VLKC_LOG(VLKC_LOG_ERROR, "%s ended unexpectedly: %s", name, e.what());
    } catch (...) {
      VLKC_LOG(VLKC_LOG_ERROR, "%s ended unexpectedly", name);
    }
  });
  posted_jobs.fetch_add(1);
}

void Updater::RunComponentUpdate() {
  PostJob("Update run", [this] { update_run.Start(); });
}

void Updater::RunProgressMonitor(void (*report)(uint64_t)) {
  PostJob("Progress monitor", [this, report] {
    for (;;) {
      if (update_run.Finished()) return;
      const uint64_t percent = update_run.GetProgress().WaitUpdate();
      report(percent);
      if (percent == 100) return;
    }
  });
}

// asio lets a handler's exception out through the run() of the thread that ran it, and the pool
// ends the process on anything that leaves one of its threads: log it, and go on serving the
// loop, which run() may be called again for.
void Updater::RunEventLoop() {
  for (;;) {
    try {
      event_loop.run();
      return;
    } catch (const std::exception& e) {
      VLKC_LOG(VLKC_LOG_ERROR, "Event loop job ended unexpectedly: %s", e.what());
    } catch (...) {
      VLKC_LOG(VLKC_LOG_ERROR, "Event loop job ended unexpectedly");
    }
  }
}

void Updater::Run() {
  const uint64_t threads = posted_jobs.load();
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  for (uint64_t i = 0; i < threads; ++i) {
    asio::post(pool, [this] { RunEventLoop(); });
  }
  pool.join();
}

}  // namespace update
