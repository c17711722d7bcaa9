// One update run: the client attributes, the components asked for, the exchange over the
// server list, and what the response installed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "attributes.h"
#include "component/component.h"
#include "feature/features.h"
#include "progress.h"
#include "read_limits.h"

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

  ComponentUpdate() = default;
  ComponentUpdate(const ComponentUpdate&) = delete;
  ComponentUpdate& operator=(const ComponentUpdate&) = delete;

  void AddComponent(const std::string& id);
  void AddFeature(const std::string& name);
  // The time each attempt at a server may take (--max-time).
  void SetMaxTime(std::chrono::nanoseconds limit) { max_time = limit; }
  std::chrono::nanoseconds MaxTime() const { return max_time; }

  // The whole run; marks the run finished and completes the progress on every path.
  void Start();
  void SendMetadata(std::error_code& ec);
  void DownloadComponents(std::error_code& ec);
  // Run and GetDownloadItems take any list of shared components; comp_update.cpp instantiates
  // them for ComponentList alone, and another list type needs its own line there.
  template <typename List>
  void Run(const List& list, unsigned options, std::error_code& ec);
  void SetupDownloadParams(ZRVDownload& exchange) const;
  template <typename List>
  std::string GetDownloadItems(const List& list) const;
  void ProcessDownloadResponse(const ZRVDownload& exchange, unsigned options);

  bool HasUpdateError() const { return static_cast<bool>(run_error); }
  const std::error_code& RunError() const { return run_error; }
  const std::set<std::string>& UpdatedComponents() const { return updated_components; }
  bool FeaturesUpdated() const;
  bool FeatureUpdated(const feature::Feature& feature) const;

  bool Finished() const { return run_state.load(std::memory_order_seq_cst) == 1; }
  Progress& GetProgress() { return run_progress; }
  const ComponentList& RequestedComponents() const { return requested_components; }
  const Attributes& ClientAttributes() const { return client_attributes; }

 private:
  void StartUnguarded();
  void MarkFinished();

  std::atomic<int> run_state{0};
  Attributes client_attributes;
  ComponentList requested_components;
  std::set<std::string> updated_components;
  std::error_code run_error;
  Progress run_progress;
  std::chrono::nanoseconds max_time = ReadLimits().budget;
};

// Stores the client address that the distribution server reported in the shared state.
void UpdatePeerIP(const std::string& peer_ip);

}  // namespace update
