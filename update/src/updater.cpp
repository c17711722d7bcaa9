#include "updater.h"

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client_util.h"
#include "exception_code.h"
#include "vlkc_log.h"

namespace update {

namespace {

// The name of the posted job that this pool thread is running, for the guard's log line.
thread_local const char* running_job = nullptr;

// Holds the threads of the loop at their start until every one of them exists: a job runs only
// when all of them do, so that none of them waits for a job whose thread was never made.
class StartGate {
 public:
  // True when the threads may run the loop; false when they are to end at once.
  bool Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return state_ != State::kShut; });
    return state_ == State::kOpen;
  }
  void Open() { Leave(State::kOpen); }
  void Refuse() { Leave(State::kRefused); }

 private:
  enum class State { kShut, kOpen, kRefused };

  void Leave(State state) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = state;
    }
    opened_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable opened_;
  State state_ = State::kShut;
};

}  // namespace

void Updater::TakeOptions(const Options& options) {
  for (const Request& request : options.requests) {
    switch (request.kind) {
      case Request::Kind::kObject:
        update_run.AddComponent(request.name);
        break;
      case Request::Kind::kFeature:
        update_run.AddFeature(request.name);
        break;
      case Request::Kind::kInstalledFeatures:
        update_run.AddInstalledFeatures();
        break;
    }
  }
  if (options.max_time > 0) update_run.SetMaxTime(std::chrono::seconds(options.max_time));
}

template <typename Job>
void Updater::PostJob(const char* name, Job job) {
  asio::post(event_loop, [name, job = std::move(job)]() mutable {
    running_job = name;
    job();
    running_job = nullptr;
  });
  posted_jobs.fetch_add(1);
}

void Updater::PostUpdateRun() {
  PostJob("Update run", [this] { update_run.Start(); });
}

void Updater::PostProgressMonitor(void (*report)(uint64_t)) {
  PostJob("Progress monitor", [this, report] {
    for (;;) {
      if (update_run.Finished()) return;
      const uint64_t percent = update_run.GetProgress().WaitUpdate();
      report(percent);
      if (percent == 100) return;
    }
  });
}

// asio lets a handler's exception out through the run() of the thread that ran it, and anything
// that leaves a thread ends the process: this is the one guard of those threads. It logs what
// ended, by the job's name when a posted job threw, and goes on serving the loop, which run()
// may be called again for.
void Updater::RunEventLoop() {
  for (;;) {
    // A job has no caller to hand the code to: its log line is all that is left of it.
    const std::error_code thrown =
        error::Guard([this] { event_loop.run(); }, [](const std::error_code&, const char* what) {
          const char* name = running_job != nullptr ? running_job : "Event loop job";
          if (what != nullptr) {
            VLKC_LOG(VLKC_LOG_ERROR, "%s ended unexpectedly: %s", name, what);
          } else {
            VLKC_LOG(VLKC_LOG_ERROR, "%s ended unexpectedly", name);
          }
        });
    running_job = nullptr;
    if (!thrown) return;
  }
}

bool Updater::RunJobs() {
  const uint64_t wanted = posted_jobs.load();
  StartGate gate;
  std::vector<std::thread> threads;
  // A thread the system refuses (a task limit, no memory for its stack) throws here; the report
  // waits until the threads already made have ended.
  const std::error_code refused = error::Guard(
      [&] {
        threads.reserve(static_cast<std::size_t>(wanted));
        for (uint64_t i = 0; i < wanted; ++i) {
          threads.emplace_back([this, &gate] {
            if (gate.Pass()) RunEventLoop();
          });
        }
      },
      [](const std::error_code&, const char*) {});
  if (refused) {
    gate.Refuse();
  } else {
    gate.Open();
  }
  for (std::thread& thread : threads) thread.join();
  if (!refused) return true;
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to create update thread: %s", refused.message().c_str());
  return false;
}

}  // namespace update
