#include "main.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "client_util.h"
#include "error.h"
#include "exception_code.h"
#include "feature/features.h"
#include "fleet/metrics.h"
#include "fleet/run_clock.h"
#include "fleet/start_delay.h"
#include "fleet/status_record.h"
#include "fleet/status_report.h"
#include "fleet/term_watch.h"
#include "options.h"
#include "ssl_ptr.h"
#include "state_dir.h"
#include "updater.h"
#include "vlkc_log.h"

namespace {

// What this run creates must not be writable by group or others, whatever mask its parent left
// (a daemon that has called umask(0) starts its children with it): the next root run loads the
// engine installed here, and the log is what an administrator trusts. Files and directories that
// others need to read stay readable.
void RestrictUmask() { (void)umask(022); }

// A standard descriptor left closed by the parent would go to the next file opened, and every
// console line, every message on standard error and every read of input with it: the pid file,
// a staged engine. Each closed one is opened on /dev/null instead, before any other file is
// opened. False when that cannot be done, and the program must not go on.
bool OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    if (opened >= 0) close(opened);
    return false;
  }
  return true;
}

// Providers are unloaded in load order when the list goes.
class ProviderList {
 public:
  ~ProviderList() {
    for (auto& provider : providers_) provider.reset();
  }
  OSSL_PROVIDER* Load(const char* name) {
    providers_.emplace_back(OSSL_PROVIDER_load(nullptr, name));
    return providers_.back().get();
  }

 private:
  std::vector<update::ProviderPtr> providers_;
};

// Ends `record` as that of the run that began at `start` and ends now (`outcome`, `failure`)
// and writes it, with the metrics when they are asked for.
void SaveRun(const update::Options& options, update::status::Record record,
             std::string_view outcome, const std::error_code& failure,
             update::schedule::Seconds start) {
  update::status::Conclude(record, outcome, failure, start, update::SystemClock().Now());
  update::status::Save(record);
  if (!options.metrics_dir.empty()) update::metrics::Save(options.metrics_dir, record);
}

// Writes the status record of a run that ended at start-up (`outcome`, `failure`): as root only,
// since only root writes the record.
void RecordStartupEnd(const update::Options& options, std::string_view outcome,
                      const std::error_code& failure, update::schedule::Seconds start) {
  if (getuid() != 0 || options.help) return;
  SaveRun(options, update::status::LoadOrFresh(), outcome, failure, start);
}

// `--status`: the record's report, or why the options are refused.
int ReportStatus(const update::Options& options, bool options_read) {
  if (!options_read) return update::status::RefuseOptions(options.error);
  return update::status::Report(options.warning, options.critical);
}

// A wrong option: which one on standard error, then the help.
int RefuseWrongOption(const update::Options& options) {
  fprintf(stderr, "%s\n", options.error.c_str());
  update::PrintHelp();
  return 1;
}

// `--random-delay`: this machine's share of the window, waited before the lock, by root only
// (any other user's start is refused at once). False when SIGTERM came during the wait.
bool WaitBeforeStart(const update::Options& options) {
  if (getuid() != 0 || options.random_delay <= 0 || options.help) return true;
  // The wait's line goes to the log, which is set up for it before the lock.
  update::SetupLogs(options.verbose);
  return update::WaitStartShare(options.random_delay);
}

// Unlocks a held lock when it goes, for a scope whose end must come before another's.
class UnlockOnExit {
 public:
  explicit UnlockOnExit(std::unique_lock<std::mutex>& lock) : lock_(lock) {}
  ~UnlockOnExit() {
    if (lock_.owns_lock()) lock_.unlock();
  }
  UnlockOnExit(const UnlockOnExit&) = delete;
  UnlockOnExit& operator=(const UnlockOnExit&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
};

// The update run, once the start-up has held: the run and its progress monitor under the SIGTERM
// watch, the after-run actions, the record of the run. SIGTERM has been held back since before
// the lock was taken (TermHold).
int Run(const update::Options& options, update::schedule::Seconds start,
        const update::GatesMaker& make_gates) {
  update::Updater updater;
  updater.TakeOptions(options);
  updater.SetGatesMaker(make_gates);
  // First, so that the watch's own failure reaches the log.
  update::SetupLogs(options.verbose);

  // From here SIGTERM leaves the record of this run, "interrupted", before the process ends;
  // also one that came since the lock was taken. One that comes while the run takes over its
  // files (the sweep of what killed runs left may take a while) waits until the run has its
  // record, and no temporary file of the record is being swept.
  std::mutex starting;
  std::unique_lock<std::mutex> start_lock(starting);
  update::TermWatch watch([&options, &updater, &starting, start] {
    const std::lock_guard<std::mutex> started(starting);
    VLKC_LOG(VLKC_LOG_WARNING, "Update run stopped by SIGTERM");
    SaveRun(options, updater.GetComponentUpdate().RecordCopy(), update::status::kInterrupted,
            update::error::Code::interrupted, start);
  });
  {
    // Before the watch goes, whatever ends the scope: the watch's thread may wait for it.
    const UnlockOnExit unlock(start_lock);
    update::state_dir::Prepare(options.metrics_dir);
    updater.SetRecord(update::status::LoadOrFresh());
  }

  ProviderList providers;
  const bool loaded = providers.Load("/opt/velkarin/legacy.so") != nullptr;
  if (!loaded || providers.Load("default") == nullptr) {
    if (loaded) {
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to load openssl default provider");
    } else {
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to load openssl legacy provider");
    }
    // The run's own end is written, not a SIGTERM's after it.
    watch.Stop();
    RecordStartupEnd(options, update::status::kStartupFailed,
                     std::make_error_code(std::errc::no_such_file_or_directory), start);
    return 1;
  }

  updater.PostUpdateRun();
  updater.PostProgressMonitor();
  // No job has run when a thread could not be made: there is no run to record.
  if (!updater.RunJobs()) return 1;
  // The run has ended: its own outcome is written, and a SIGTERM from now on ends the process
  // once it is.
  watch.Stop();

  const update::ComponentUpdate& run = updater.GetComponentUpdate();
  if (run.HasUpdateError()) {
    VLKC_LOG(VLKC_LOG_ERROR, "Component update encountered errors during update");
  }
  if (run.FeaturesUpdated()) {
    VLKC_LOG(VLKC_LOG_INFO, "Some feature components have been updated");
  }
  // The suite's hook for the component versions the client shows: empty on this platform.
  update::RefreshComponentVersions(run.AttemptedComponents());
  // The suite's hook for telling the client that the run has ended: empty on this platform.
  update::NotifyClient(run);
  if (run.FeatureUpdated(update::feature::VulnScan())) update::RunVulnScan();

  SaveRun(options, run.Record(), run.Outcome(), run.OutcomeError(), start);
  return 0;
}

// The program's ends in the order it meets them: `--status`, a wrong option, SIGTERM during the
// start's wait, a start refused (not root, the lock file, a directory, another instance), the
// help, the run.
int RunProgram(int argc, const char** argv, const update::GatesMaker& make_gates) {
  update::Options options;
  // Every option is checked here, before any wait or lock.
  const bool options_read = update::ReadOptions(argc, argv, options);
  if (options.status) return ReportStatus(options, options_read);
  if (!options_read && !options.help) return RefuseWrongOption(options);
  if (!WaitBeforeStart(options)) return 0;  // the run is not started

  // SIGTERM waits from before the lock is taken: the run's watch takes it over, and on an end
  // below it ends the process once that end's record is written.
  const update::TermHold hold;
  const update::schedule::Seconds start = update::SystemClock().Now();
  std::error_code failure;
  switch (update::SetupEnvironment(failure)) {
    case update::Environment::kReady:
      break;
    case update::Environment::kAnotherInstance:
      // The record of this start first, then the words the lock itself says on a refusal.
      RecordStartupEnd(options, update::status::kAlreadyRunning,
                       std::make_error_code(std::errc::device_or_resource_busy), start);
      update::SayAnotherInstanceRunning();
      return 1;
    case update::Environment::kFailed:
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to setup environment for update");
      RecordStartupEnd(options, update::status::kStartupFailed, failure, start);
      return 1;
  }
  // Only now: the help, too, is for root and for a start that holds the lock.
  if (options.help) {
    update::PrintHelp();
    return 0;
  }
  return Run(options, start, make_gates);
}

}  // namespace

namespace update {

int RunUpdateProgram(int argc, char** argv, const GatesMaker& make_gates) {
  // First of all: the proxy password and the domain credentials this process comes to hold must
  // not reach a core file, nor be read through /proc or ptrace by anyone without the privilege
  // to trace any process. Cannot fail for this value.
  (void)prctl(PR_SET_DUMPABLE, 0);
  RestrictUmask();
  // Without /dev/null no later open is safe, and a message may have nowhere to go but a file.
  if (!OpenStandardDescriptors()) return 1;
  // Before anything is written: a console, pipe or socket whose reader has gone must make that
  // write fail, not end the run half-way through an install. Cannot fail for a valid signal.
  (void)signal(SIGPIPE, SIG_IGN);
  // Response buffers grow with what arrives, so large blocks are freed as they are outgrown.
  // A fixed threshold keeps every large block in its own mapping, returned to the system when
  // freed; glibc's sliding threshold would otherwise keep the outgrown ones resident in the heap.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  int status = 1;
  const std::error_code thrown = error::Guard(
      [&] { status = RunProgram(argc, const_cast<const char**>(argv), make_gates); },
      [](const std::error_code&, const char* what) {
        fprintf(stderr, "update: %s\n", what != nullptr ? what : "unexpected failure");
      });
  return thrown ? 1 : status;
}

}  // namespace update
