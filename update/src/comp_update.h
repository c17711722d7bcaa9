// One update run: the client attributes, the components asked for, the exchange over the
// server list, and what the response installed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "attributes.h"
#include "component/component.h"
#include "exchange/response_gates.h"
#include "feature/features.h"
#include "fleet/run_clock.h"
#include "fleet/status_record.h"
#include "progress.h"
#include "transport/read_limits.h"

namespace update {

class ZRVDownload;

class ComponentUpdate {
 public:
  enum Options : unsigned {
    kNone = 0,
    kRecord = 1,    // record the ID of every component whose install was attempted
    kProgress = 2,  // count one progress step per component processed
  };
  using ComponentList = std::vector<std::shared_ptr<const component::Component>>;

  ComponentUpdate();
  ComponentUpdate(const ComponentUpdate&) = delete;
  ComponentUpdate& operator=(const ComponentUpdate&) = delete;

  void AddComponent(const std::string& id);
  void AddFeature(const std::string& name);
  // The server list, then what AddFeature adds for each feature installed on this machine, in
  // the order of the features' names: what keeps a host current in one exchange.
  void AddInstalledFeatures();
  // The time each attempt at a server may take (--max-time).
  void SetMaxTime(std::chrono::nanoseconds limit) { max_time = limit; }
  std::chrono::nanoseconds MaxTime() const { return max_time; }

  // The whole run, the job the driver posts (Updater::PostUpdateRun): the metadata exchange
  // when no component was asked for, then the components asked for. Marks the run finished and
  // completes the progress on every path.
  void Start();
  // The metadata exchange: the server list alone, each object a component claims installed.
  void RunMetadataExchange(std::error_code& ec);
  // The run's work area chosen (on disk where /tmp is memory), and the spools that killed runs
  // left there removed.
  void PrepareWorkArea();
  // The exchange of the components named on the command line.
  void DownloadComponents(std::error_code& ec);
  // One exchange of `list`, with each configured server in turn until one succeeds whole; then
  // the response's objects handed to components. ExchangeWithServers and GetDownloadItems take
  // any list of shared components; comp_update.cpp instantiates them for ComponentList alone,
  // and another list type needs its own line there.
  template <typename List>
  void ExchangeWithServers(const List& list, unsigned options, std::error_code& ec);
  // The exchange's proxy, transport switches and request parameters.
  void SetupDownloadParams(ZRVDownload& exchange) const;
  // The request's "DataItem": each component of `list` by object ID and installed version.
  template <typename List>
  std::string GetDownloadItems(const List& list) const;
  // What the exchange that succeeded brought: the response items logged, and each object ID a
  // component claims installed (InstallObjects), recorded and counted as `options` ask.
  void ProcessDownloadResponse(const ZRVDownload& exchange, unsigned options);

  bool HasUpdateError() const { return static_cast<bool>(run_error); }
  const std::error_code& RunError() const { return run_error; }
  // Every component whose installation was attempted, the failed ones included.
  const std::set<std::string>& AttemptedComponents() const { return attempted_components; }
  bool FeaturesUpdated() const;
  bool FeatureUpdated(const feature::Feature& feature) const;

  // The record of the runs before this one: the servers' "not before" times that this run
  // obeys, and what it adds to. Read back with Record() after the run.
  void SetRecord(status::Record record) { run_record = std::move(record); }
  const status::Record& Record() const { return run_record; }
  // The record as it stands, taken while the run goes on (by the thread that writes the record
  // of a run SIGTERM stopped).
  status::Record RecordCopy() const;
  // The clock, waits and draws of the run (tests pass their own); SystemClock() by default.
  void SetClock(RunClock& clock) { run_clock = &clock; }
  // What makes the gates each exchange of the run judges its responses by, handed to each
  // exchange (tests and the update run's benchmark hand their own); the signed response's
  // (MakeSignedResponse) by default.
  void SetGatesMaker(GatesMaker make_gates) { run_gates = std::move(make_gates); }
  // The run's outcome (status_record.h) and the failure that decided it, once it has finished.
  std::string Outcome() const;
  std::error_code OutcomeError() const;

  bool Finished() const { return run_state.load(std::memory_order_seq_cst) == 1; }
  Progress& GetProgress() { return run_progress; }
  const ComponentList& RequestedComponents() const { return requested_components; }
  const Attributes& ClientAttributes() const { return client_attributes; }

 private:
  void StartUnguarded();
  void MarkFinished();
  // Whether the server asked to be left alone until a time still ahead.
  bool LeftAlone(const std::string& name);
  // The same, with the one line that says so.
  bool SkipServer(const std::string& name);
  // The exchanges with one server, again after a short wait it asked for (schedule.h) while
  // the run's requests allow it, `kept` of them kept for the servers after this one.
  void TryServer(ZRVDownload& exchange, const Attributes::Server& server,
                 const std::string& name, int kept, std::error_code& ec);
  void NoteExchange(const ZRVDownload& exchange, const std::string& name);
  // The objects of `id` in the response handed to a new component of that kind, then installed;
  // the outcome noted once, in the run and in the record.
  void InstallObjects(const ZRVDownload& exchange, const std::string& id, unsigned options);
  // Changes the record under its lock, since RecordCopy may be called on another thread.
  template <typename Change>
  void Note(Change change) {
    std::lock_guard<std::mutex> lock(record_mutex);
    change(run_record);
  }

  // No member of the run ends in an underscore: the suite's own interface names its state,
  // attributes, requested components, error and progress so.
  std::atomic<int> run_state{0};
  Attributes client_attributes;
  ComponentList requested_components;
  std::set<std::string> attempted_components;
  std::error_code run_error;
  Progress run_progress;

  // Written on the run's thread only, under the lock; read there without it.
  status::Record run_record;
  mutable std::mutex record_mutex;
  RunClock* run_clock = &SystemClock();
  GatesMaker run_gates;
  int requests_made = 0;         // requests this run made to servers, every one counted
  bool terminated = false;       // SIGTERM cut a wait short: no further server is tried
  bool exchanged = false;        // an exchange succeeded
  bool all_waiting = false;      // every server tried asked to wait, or was still to be left alone
  std::error_code server_error;  // the last server's failure, when none answered
  bool install_failed = false;
  bool installed = false;
  std::error_code install_error;
  std::chrono::nanoseconds max_time = ReadLimits().budget;
};

// Stores the client address that the distribution server reported in the shared state.
void UpdatePeerIP(const std::string& peer_ip);

}  // namespace update
