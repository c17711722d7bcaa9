#include "updater.h"

#include <getopt.h>
#include <stdlib.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "client_util.h"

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

void Updater::RunComponentUpdate() {
  asio::post(event_loop, [this] { update_run.Start(); });
  posted_jobs.fetch_add(1);
}

void Updater::RunProgressMonitor() {
  asio::post(event_loop, [this] {
    for (;;) {
      if (update_run.Finished()) return;
      const uint64_t percent = update_run.GetProgress().WaitUpdate();
      OnProgressUpdate(percent);
      if (percent == 100) return;
    }
  });
  posted_jobs.fetch_add(1);
}

void Updater::Run() {
  const uint64_t threads = posted_jobs.load();
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  for (uint64_t i = 0; i < threads; ++i) {
    asio::post(pool, [this] { event_loop.run(); });
  }
  pool.join();
}

}  // namespace update
