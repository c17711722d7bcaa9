#include "updater.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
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

// The start options, by the values getopt_long returns for them.
enum StartOption {
  kStatus = 0x100,
  kWarning,
  kCritical,
  kRandomDelay,
  kMetricsDir,
  kMaxTime,
  kInstalledFeatures,
};

constexpr struct option kOptions[] = {
    {"object", required_argument, nullptr, 'o'},
    {"feature", required_argument, nullptr, 'f'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"status", no_argument, nullptr, kStatus},
    {"warning", required_argument, nullptr, kWarning},
    {"critical", required_argument, nullptr, kCritical},
    {"random-delay", required_argument, nullptr, kRandomDelay},
    {"metrics-dir", required_argument, nullptr, kMetricsDir},
    {"max-time", required_argument, nullptr, kMaxTime},
    {"installed-features", no_argument, nullptr, kInstalledFeatures},
    {nullptr, 0, nullptr, 0},
};
constexpr char kShortOptions[] = "o:f:vh";

// The short options with a leading ':', so that getopt_long tells a missing value (':') from an
// unknown option ('?').
constexpr char kStartShortOptions[] = ":o:f:vh";

// Whole seconds from the command line: digits only, from `least` to `most`.
bool WholeSeconds(const char* text, std::int64_t least, std::int64_t most, std::int64_t& out) {
  bool ok = *text != '\0';
  std::int64_t value = 0;
  for (const char* c = text; ok && *c != '\0'; ++c) {
    ok = *c >= '0' && *c <= '9';
    if (ok) value = value * 10 + (*c - '0');
    ok = ok && value <= most;
  }
  if (!ok || value < least) return false;
  out = value;
  return true;
}

// A count of seconds from the command line, at most a year. Otherwise `error` says why.
bool ReadSeconds(const char* name, const char* text, std::int64_t& out, std::string& error) {
  if (WholeSeconds(text, 0, 366 * 24 * 3600, out)) return true;
  error = std::string("--") + name + " needs a number of seconds, not '" + text + "'";
  return false;
}

// More than a day for one attempt at one server is a typing error rather than a wish: the run
// holds its lock meanwhile, so no other run could start.
constexpr std::int64_t kMaxTimeLimit = 86400;

// The value of --max-time: whole seconds from 1 to kMaxTimeLimit. Otherwise `error` says why.
bool ReadMaxTime(const char* text, std::int64_t& out, std::string& error) {
  if (WholeSeconds(text, 1, kMaxTimeLimit, out)) return true;
  error = std::string("Invalid value for --max-time: '") + text + "' (whole seconds from 1 to " +
          std::to_string(kMaxTimeLimit) + ")";
  return false;
}

// The value of --max-time; a bad one says so on standard error and ends the process, as a bad
// option does (ReadStartOptions has refused it before, where the program starts).
std::chrono::seconds MaxTimeOption(const char* text) {
  std::int64_t seconds = 0;
  std::string error;
  if (!ReadMaxTime(text, seconds, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    PrintHelp();
    exit(1);
  }
  return std::chrono::seconds(seconds);
}

// The option as the command line wrote it, without a value after '='.
std::string Written(const char* arg) {
  const std::string text(arg);
  return text.substr(0, text.find('='));
}

// Why the option that getopt_long refused with `opt` (':' or '?') is wrong.
std::string Refused(int opt, const char* const* argv) {
  if (opt == ':') return Written(argv[optind - 1]) + " needs a value";
  // A short option is named by its letter: it may stand in a group ("-vx").
  if (optopt > 0 && optopt < 0x100 && std::strchr(kShortOptions, optopt) == nullptr) {
    return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
  }
  if (optopt != 0) return Written(argv[optind - 1]) + " takes no value";
  return "unknown option '" + Written(argv[optind - 1]) + "'";
}

}  // namespace

bool ReadStartOptions(int argc, const char** argv, StartOptions& options) {
  const int saved_opterr = opterr;
  opterr = 0;  // the caller says what is wrong, as the mode asks
  char* const* args = const_cast<char* const*>(argv);
  std::string error;
  optind = 0;
  for (;;) {
    const int opt = getopt_long(argc, args, kStartShortOptions, kOptions, nullptr);
    if (opt == -1) break;
    std::string wrong;
    std::int64_t max_time = 0;
    switch (opt) {
      case kStatus:
        options.status = true;
        break;
      case 'h':
        // The help goes before anything wrong after it, as in ParseArguments.
        options.help = options.help || error.empty();
        break;
      case 'v':
        options.verbose = true;
        break;
      case kWarning:
        (void)ReadSeconds("warning", optarg, options.warning, wrong);
        break;
      case kCritical:
        (void)ReadSeconds("critical", optarg, options.critical, wrong);
        break;
      case kRandomDelay:
        (void)ReadSeconds("random-delay", optarg, options.random_delay, wrong);
        break;
      case kMetricsDir:
        options.metrics_dir = optarg;
        break;
      case kMaxTime:
        (void)ReadMaxTime(optarg, max_time, wrong);  // taken by ParseArguments
        break;
      case ':':
      case '?':
        wrong = Refused(opt, args);
        break;
      default:
        break;
    }
    // The first thing wrong is the one said.
    if (error.empty()) error = std::move(wrong);
  }
  optind = 0;
  opterr = saved_opterr;
  options.error = std::move(error);
  return options.error.empty();
}

void Updater::ParseArguments(int argc, const char** argv) {
  optind = 0;
  for (;;) {
    const int opt =
        getopt_long(argc, const_cast<char* const*>(argv), kShortOptions, kOptions, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case kStatus:
      case kWarning:
      case kCritical:
      case kRandomDelay:
      case kMetricsDir:
        break;  // read before the run (ReadStartOptions)
      case 'o':
        update_run.AddComponent(optarg);
        break;
      case 'f':
        update_run.AddFeature(optarg);
        break;
      case kInstalledFeatures:
        update_run.AddInstalledFeatures();
        break;
      case 'v':
        verbose_logging = true;
        break;
      case kMaxTime:
        update_run.SetMaxTime(MaxTimeOption(optarg));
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

void Updater::RunJobs() {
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
  if (!refused) return;
  // No job has run: there is no run to report on, so the process ends here, as for a bad option.
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to create update thread: %s", refused.message().c_str());
  exit(1);
}

}  // namespace update
