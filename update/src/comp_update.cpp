#include "comp_update.h"

#include <optional>
#include <string_view>

#include "component/factory.h"
#include "component/object_id.h"
#include "component/qobi.h"
#include "component/work_dir.h"
#include "endpoint.h"
#include "error.h"
#include "exception_code.h"
#include "exchange/signed_response.h"
#include "exchange/spool.h"
#include "exchange/zrv.h"
#include "kzo/package_format.h"
#include "proxy_type.h"
#include "strlcpy.h"
#include "utc_time.h"
#include "vlkc_log.h"
#include "vlkc_shm.h"

namespace update {

namespace {

// A server as the log and the status record name it: "host:port", an IPv6 address in brackets.
std::string ServerName(const Attributes::Server& server) {
  return endpoint::HostText(server.host) + ":" + server.port;
}

}  // namespace

ComponentUpdate::ComponentUpdate() : run_gates(MakeSignedResponse) {}

void ComponentUpdate::AddComponent(const std::string& id) {
  auto component = component::NewComponent(id);
  if (!component) {
    VLKC_LOG(VLKC_LOG_ERROR, "Object ID '%s' is not supported", id.c_str());
    return;
  }
  requested_components.push_back(std::move(component));
}

void ComponentUpdate::AddFeature(const std::string& name) {
  const auto& table = component::FeatureRequests();
  auto it = table.find(name);
  if (it == table.end()) return;
  for (const auto* c : it->second) requested_components.push_back(c->make());
}

void ComponentUpdate::AddInstalledFeatures() {
  requested_components.push_back(std::make_shared<component::QOBI>());
  for (const auto& request : component::FeatureRequests()) {
    if (feature::Installed(request.first)) AddFeature(request.first);
  }
}

void ComponentUpdate::MarkFinished() {
  run_state.store(1, std::memory_order_seq_cst);
  run_progress.Finish();
}

void ComponentUpdate::Start() {
  // The monitor waits for the run to finish, and the process holds its lock until then: the run
  // is marked finished on every way out, also when the report of a failure throws.
  struct FinishOnExit {
    ComponentUpdate& run;
    ~FinishOnExit() { run.MarkFinished(); }
  } finish_on_exit{*this};
  // The report keeps the code before it logs, since the log line may throw in its turn; the code
  // it returns is that one.
  (void)error::Guard([this] { StartUnguarded(); }, [this](const std::error_code& code, const char* what) {
        run_error = code;
        if (what != nullptr) {
          VLKC_LOG(VLKC_LOG_ERROR, "Update run ended unexpectedly: %s", what);
        } else {
          VLKC_LOG(VLKC_LOG_ERROR, "Update run ended unexpectedly");
        }
      });
}

void ComponentUpdate::StartUnguarded() {
  run_error = std::error_code();
  if (!client_attributes.Update()) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to retrieve client attributes and config");
    run_error = make_error_code(error::Code::failed_to_get_config);
    return;
  }
  for (const auto& server : client_attributes.GetConfig().servers) {
    VLKC_LOG(VLKC_LOG_INFO, "Loaded server: %s:%s", endpoint::HostText(server.host).c_str(),
             server.port.c_str());
  }
  PrepareWorkArea();
  if (requested_components.empty()) {
    std::error_code ec;
    RunMetadataExchange(ec);
    if (ec) VLKC_LOG(VLKC_LOG_ERROR, "Failed to send metadata to ZRV: %s", ec.message().c_str());
  }
  // A no-op in a run's first Start; a run object started again reads as unfinished from here.
  run_state.store(0, std::memory_order_seq_cst);
  DownloadComponents(run_error);
  if (run_error) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to download client components: %s",
             run_error.message().c_str());
  }
}

void ComponentUpdate::PrepareWorkArea() {
  // A refused area on disk leaves the run in /tmp, where it still works, if in memory.
  std::error_code ec;
  const std::filesystem::path area = component::ChooseWorkArea(ec);
  if (ec) VLKC_LOG(VLKC_LOG_WARNING, "Work area stays at %s", area.c_str());
  // Spools that killed runs left behind hold up to a package's plain data each.
  Spool::RemoveLeftOvers(component::WorkDirRoot());
}

void ComponentUpdate::RunMetadataExchange(std::error_code& ec) {
  const ComponentList list = {std::make_shared<component::QOBI>()};
  ExchangeWithServers(list, kNone, ec);
}

// The components named on the command line are fetched in one exchange that records what it
// installed and reports a progress step per component.
void ComponentUpdate::DownloadComponents(std::error_code& ec) {
  if (requested_components.empty()) return;
  ExchangeWithServers(requested_components, kRecord | kProgress, ec);
}

template <typename List>
void ComponentUpdate::ExchangeWithServers(const List& list, unsigned options,
                                          std::error_code& ec) {
  ec.clear();
  if (options & kRecord) attempted_components.clear();
  ZRVDownload exchange(run_gates);
  SetupDownloadParams(exchange);
  const std::string items = GetDownloadItems(list);
  if (items.empty()) return;
  exchange.AddRequestParam("DataItem", items);
  // Where the next server is chosen: the configured ones, in the order LoadUpdateServers made
  // them, until one whole exchange succeeds, passing over those that asked to be left alone
  // for now. The received server list (component::QOBI) is only logged and plays no part here.
  const auto& servers = client_attributes.GetConfig().servers;
  all_waiting = !servers.empty();
  Note([this](status::Record& r) { status::BoundWaits(r, run_clock->Now()); });
  bool answered = false;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (terminated) break;
    const std::string name = ServerName(servers[i]);
    if (SkipServer(name)) {
      ec = error::Code::asked_to_wait;
      continue;
    }
    if (requests_made >= schedule::kMaxTries) {
      VLKC_LOG(VLKC_LOG_INFO, "Not trying server %s: the run has made its %d requests",
               name.c_str(), schedule::kMaxTries);
      break;
    }
    // A request is kept for each server still to be tried, so that a short wait slept out
    // here leaves them their turn within the run's requests.
    int kept = 0;
    for (std::size_t j = i + 1; j < servers.size(); ++j) {
      kept += LeftAlone(ServerName(servers[j])) ? 0 : 1;
    }
    TryServer(exchange, servers[i], name, kept, ec);
    if (!ec) {
      answered = true;
      NoteExchange(exchange, name);
      break;
    }
    if (ec != error::Code::asked_to_wait) all_waiting = false;
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to download components: %s", ec.message().c_str());
    // A disk too full here is as full for every other server: none would get further.
    if (ec == error::Code::not_enough_space) break;
  }
  if (!answered) {
    server_error = ec;
    if (servers.empty()) return;
    if (!ec) ec = error::Code::asked_to_wait;  // a wait cut short before any exchange
    return;
  }
  exchanged = true;
  UpdatePeerIP(exchange.ResponseParams().Value("PEER_IP"));
  ProcessDownloadResponse(exchange, options);
}

bool ComponentUpdate::LeftAlone(const std::string& name) {
  const status::Server* state = run_record.FindServer(name);
  return state != nullptr && state->not_before > run_clock->Now();
}

bool ComponentUpdate::SkipServer(const std::string& name) {
  if (!LeftAlone(name)) return false;
  VLKC_LOG(VLKC_LOG_INFO, "Skipping server %s until %s, as it asked", name.c_str(),
           base::FormatUtcTime(run_record.FindServer(name)->not_before).c_str());
  return true;
}

void ComponentUpdate::TryServer(ZRVDownload& exchange, const Attributes::Server& server,
                                const std::string& name, int kept, std::error_code& ec) {
  for (;;) {
    ++requests_made;
    exchange.Download(server.host, server.port, ec);
    if (!ec) {
      Note([&name](status::Record& r) {
        if (status::Server* state = r.FindServer(name)) {
          state->not_before = 0;
          state->failures = 0;
        }
      });
      return;
    }
    if (!exchange.AskedToWait()) return;
    const auto& asked = *exchange.AskedToWait();
    std::optional<std::string_view> retry_after;
    if (asked.retry_after) retry_after = *asked.retry_after;
    schedule::WaitDecision decision;
    Note([&](status::Record& r) {
      status::Server* state = r.FindServer(name);
      if (state == nullptr) {
        r.servers.push_back(status::Server{name, 0, 0});
        state = &r.servers.back();
      }
      ++state->failures;
      decision =
          schedule::OnAskedToWait(retry_after, exchange.PlainHTTP(), state->failures,
                                  requests_made + kept, run_clock->Now(), run_clock->Random());
      state->not_before = decision.not_before;
    });
    VLKC_LOG(VLKC_LOG_WARNING, "Server %s asks to wait until %s", name.c_str(),
             base::FormatUtcTime(decision.not_before).c_str());
    if (!decision.in_run) return;
    VLKC_LOG(VLKC_LOG_INFO, "Trying server %s again in %lld s", name.c_str(),
             static_cast<long long>(decision.sleep));
    if (!run_clock->Sleep(decision.sleep)) {
      VLKC_LOG(VLKC_LOG_INFO, "Wait for server %s cut short by SIGTERM", name.c_str());
      terminated = true;
      return;
    }
  }
}

void ComponentUpdate::NoteExchange(const ZRVDownload& exchange, const std::string& name) {
  const auto& config = client_attributes.GetConfig();
  std::string via = "none";
  if (config.proxy.type != proxy::Type::kNone) {
    via = std::string(proxy::NameOfType(config.proxy.type)) + " " +
          endpoint::HostText(config.proxy.host) + ":" + config.proxy.port;
  }
  Note([&](status::Record& r) {
    r.server = name;
    r.transport = config.network.use_tls ? "tls" : "http";
    r.proxy = std::move(via);
    r.bytes_received = exchange.BytesReceived();
  });
}

status::Record ComponentUpdate::RecordCopy() const {
  std::lock_guard<std::mutex> lock(record_mutex);
  return run_record;
}

std::string ComponentUpdate::Outcome() const {
  if (run_error == error::Code::failed_to_get_config) return status::kStartupFailed;
  if (terminated) return status::kInterrupted;
  if (!exchanged) {
    if (server_error) return all_waiting ? status::kAskedToWait : status::kServersFailed;
    // No server was tried: nothing was asked for, or the run ended before it got that far.
    return run_error ? status::kServersFailed : status::kUpToDate;
  }
  if (install_failed) return status::kInstallFailed;
  return installed ? status::kUpdated : status::kUpToDate;
}

std::error_code ComponentUpdate::OutcomeError() const {
  if (run_error) return run_error;
  if (terminated) return error::Code::interrupted;
  if (!exchanged) return server_error;
  return install_error;
}

template void ComponentUpdate::ExchangeWithServers<ComponentUpdate::ComponentList>(
    const ComponentList&, unsigned, std::error_code&);

void ComponentUpdate::SetupDownloadParams(ZRVDownload& exchange) const {
  const auto& config = client_attributes.GetConfig();
  exchange.SetProxy(config.proxy);
  exchange.SetNetwork(config.network);
  exchange.SetMaxTime(max_time);
  exchange.AddRequestParam("Command", "Update");
  exchange.AddRequestParam("Firmware", config.firmware);
  exchange.AddRequestParam("SerialNumber", config.serial_number);
  exchange.AddRequestParam("RegisteredDevice", config.registered_device);
  exchange.AddRequestParam("Persistent", "false");
  exchange.AddRequestParam("Uid", config.uid);
  exchange.AddRequestParam("Uid2", config.uid2);
  exchange.AddRequestParam("Host", config.host);
  exchange.AddRequestParam("OS", config.os);
  exchange.AddRequestParam("Language", config.language);
  exchange.AddRequestParam("Sandboxing", std::to_string(config.sandboxing ? 1 : 0));
  exchange.AddRequestParam("LGM", std::to_string(config.remote_log_upload ? 1 : 0));
  exchange.AddRequestParam("BuildBanner", config.build_banner);
  exchange.AddRequestParam("Features", config.features);
  exchange.AddRequestParam("AcceptDelta", "1");
}

template <typename List>
std::string ComponentUpdate::GetDownloadItems(const List& list) const {
  std::string items;
  for (const auto& component : list) {
    if (!component->GetEnabled()) continue;
    const std::string id = component::ObjectID(*component);
    const std::string version = component->GetZRVVersion("");
    if (!items.empty()) items += "*";
    items += id;
    if (!version.empty()) items += "-" + version;
    VLKC_LOG(VLKC_LOG_INFO, "Added component to download: (%s) %s [%s]", id.c_str(),
             component->GetName().c_str(), version.c_str());
  }
  return items;
}

template std::string ComponentUpdate::GetDownloadItems<ComponentUpdate::ComponentList>(
    const ComponentList&) const;

namespace {

// Most response items logged. A real response names each component asked for once, thirteen
// at most; the items past this count are walked, not logged, and one line says how many.
constexpr unsigned kMaxResponseItems = 64;

// Logs the "*"-separated items that hold a ":", walking the text in place: only a bounded
// prefix is logged, so nothing is made of the items past it.
void LogResponseItems(std::string_view items) {
  unsigned logged = 0;
  unsigned dropped = 0;
  for (size_t pos = 0; pos <= items.size();) {
    size_t end = items.find('*', pos);
    if (end == std::string_view::npos) end = items.size();
    const std::string_view item = items.substr(pos, end - pos);
    pos = end + 1;
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    if (logged == kMaxResponseItems) {
      ++dropped;
      continue;
    }
    ++logged;
    const std::string name(item.substr(0, colon));
    const std::string value(item.substr(colon + 1));
    VLKC_LOG(VLKC_LOG_INFO, "Received component: %s [%s]", name.c_str(), value.c_str());
  }
  if (dropped > 0) {
    VLKC_LOG(VLKC_LOG_WARNING, "Dropped response items past the first %u of the response: %u",
             kMaxResponseItems, dropped);
  }
}

// The IDs of the objects with data that a component claims, each object logged (up to the
// package's bound on lines about objects, then one line counting the rest).
std::set<std::string> ClaimedObjects(const ZRVDownload::Objects& objects) {
  std::set<std::string> ids;
  unsigned logged = 0;
  unsigned unlogged = 0;
  for (const auto& object : objects) {
    const std::string id = object->ID();
    if (object->DataSize() > 0 && component::ClaimsObject(id)) ids.insert(id);
    if (logged == kzo::PackageFormat::kMaxObjectsLogged) {
      ++unlogged;
      continue;
    }
    ++logged;
    VLKC_LOG(VLKC_LOG_INFO, "Downloaded object: %s %s", id.c_str(),
             object->Description().c_str());
  }
  if (unlogged > 0) {
    VLKC_LOG(VLKC_LOG_INFO, "Downloaded objects past the first %u without a line each: %u",
             static_cast<unsigned>(kzo::PackageFormat::kMaxObjectsLogged), unlogged);
  }
  return ids;
}

}  // namespace

void ComponentUpdate::ProcessDownloadResponse(const ZRVDownload& exchange, unsigned options) {
  LogResponseItems(exchange.ResponseParams().Value("ResponseItem"));
  const std::set<std::string> ids = ClaimedObjects(exchange.ResponseObjects());
  if (options & kProgress) run_progress.Steps(ids.size()).Reset();
  for (const auto& id : ids) InstallObjects(exchange, id, options);
}

void ComponentUpdate::InstallObjects(const ZRVDownload& exchange, const std::string& id,
                                     unsigned options) {
  VLKC_LOG(VLKC_LOG_INFO, "Processing object %s", id.c_str());
  auto step = run_progress.NewDeferrableStep();
  step.Arm((options & kProgress) != 0);
  auto component = component::NewComponent(id);
  const std::string& name = component->GetName();
  std::error_code ec;
  for (const auto& object : exchange.ResponseObjects(id)) {
    component->AddData(object->DataFile(), ec);
    if (ec) break;
  }
  // A component whose data could not be saved is not installed, and not counted as attempted.
  const bool saved = !ec;
  if (!saved) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to save object data for '%s' (%s): %s", name.c_str(),
             id.c_str(), ec.message().c_str());
  } else {
    VLKC_LOG(VLKC_LOG_INFO, "Saved object data for '%s' (%s)", name.c_str(), id.c_str());
    component->Install(ec);
    if (ec) {
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to install component '%s' (%s): %s", name.c_str(),
               id.c_str(), ec.message().c_str());
    } else {
      VLKC_LOG(VLKC_LOG_INFO, "Installed component '%s' (%s)", name.c_str(), id.c_str());
    }
  }
  if (ec) {
    install_failed = true;
    install_error = ec;
  } else {
    installed = true;
  }
  Note([&](status::Record& r) {
    status::Component& state = r.ComponentFor(id);
    state.name = name;
    if (ec) {
      state.last_error = ec.message();
    } else {
      state.last_install = run_clock->Now();
      state.last_error.clear();
      state.version = component->GetZRVVersion("");
    }
  });
  if (saved && (options & kRecord)) attempted_components.insert(id);
}

bool ComponentUpdate::FeaturesUpdated() const {
  const auto& features = component::FeatureComponents();
  for (const auto& id : attempted_components) {
    if (features.count(id)) return true;
  }
  return false;
}

bool ComponentUpdate::FeatureUpdated(const feature::Feature& feature) const {
  const auto& groups = component::FeatureGroups();
  auto it = groups.find(feature.GetName());
  if (it == groups.end()) return false;
  for (const auto& id : attempted_components) {
    if (it->second.count(id)) return true;
  }
  return false;
}

void UpdatePeerIP(const std::string& peer_ip) {
  vlkc_shm_t* shm = vlkc_get_shm();
  if (shm == nullptr) return;
  strlcpy(shm->peer_ip, peer_ip.c_str(), sizeof shm->peer_ip);
  vlkc_sync_shm(shm);
}

}  // namespace update
