#include "client_util.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "c_ptr.h"
#include "config_util.h"
#include "file_util.h"
#include "net_util.h"
#include "one_instance.h"
#include "settings.h"
#include "state_dir.h"
#include "string_util.h"
#include "strlcpy.h"
#include "transport/read_limits.h"
#include "vlk_config.h"
#include "vlkc_dirs.h"
#include "vlkc_log.h"
#include "vlkc_shm.h"
#include "vlkconfig.pb.h"
#include "ws_client.h"

namespace update {

namespace {

constexpr const char kLockDir[] = "/var/run/velkarin";
constexpr const char kLockFile[] = "/var/run/velkarin/update.pid";

// The reason is on standard error already; the log is set up here so that the failure reaches
// it too, since the normal set-up of logging comes after this one.
Environment FailDirectories() {
  SetupLogs(false);
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to setup Velkarin directories");
  return Environment::kFailed;
}

}  // namespace

Environment SetupEnvironment(std::error_code& ec) {
  ec = std::make_error_code(std::errc::operation_not_permitted);
  if (getuid() != 0) {
    static const char kMessage[] = "Update must be run as root\n";
    (void)!fwrite(kMessage, 1, sizeof kMessage - 1, stderr);  // nowhere else to say it
    return Environment::kFailed;
  }
  // The lock first, in the one directory it needs: a second start must be refused before it
  // touches the directories the running one works in. The form of the lock that returns, so that
  // every end of the start is the caller's, which writes its record: also when another start
  // took the lock after it was asked, or its file cannot be made or written.
  if (file_create_one_dir(kLockDir, 0751) != 0) return FailDirectories();
  const int taken = one_instance_take(kLockFile);
  if (taken == ONE_INSTANCE_RUNNING) return Environment::kAnotherInstance;
  if (taken != 0) {
    const int err = errno;
    SetupLogs(false);
    one_instance_say(taken, err);
    ec.assign(err, std::system_category());
    return Environment::kFailed;
  }
  ec.clear();
  if (!state_dir::ClaimFolder() || vlkc_setup_directories() != 0) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
    return FailDirectories();
  }
  return Environment::kReady;
}

void SayAnotherInstanceRunning() { one_instance_say_refused(); }

void SetupLogs(bool verbose) {
  vlkc_set_root_log_file("update.log");
  vlkc_set_log_module(16);
  vlkc_set_log_to_console(verbose ? 1 : 0);
  // Set up twice when --random-delay logs its wait before the lock: the move is told once.
  static bool told = false;
  const char* aside = vlkc_get_log_dir_aside();
  if (*aside != '\0' && !std::exchange(told, true)) {
    VLKC_LOG(VLKC_LOG_WARNING, "Moved a foreign log folder aside to %s and made a new one", aside);
  }
}

void PrintHelp() {
  static const char* const kLines[] = {
      "Velkarin Update\n",
      "Usage:",
      "  /opt/velkarin/update [options...] ",
      "\nOptions:",
      "  -h  Show the help screen",
      "  -v  Enable verbose log",
      "  --status  Show the last runs' status record; exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN",
      "            by the age of the last success (--warning SECONDS, default 10800;",
      "            --critical SECONDS, default 86400); as any user, without the lock",
      "  --random-delay SECONDS  Wait this machine's fixed share of SECONDS before the run",
      "  --metrics-dir DIR  Write the run's metrics for Prometheus' textfile collector to DIR",
  };
  for (const char* line : kLines) printf("%s\n", line);
  printf("  --max-time SECONDS  Give up on a server after SECONDS (default %lld)\n",
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::seconds>(ReadLimits().budget).count()));
  fflush(stdout);
}

void OnProgressUpdate(uint64_t percent) {
  VLKC_LOG(VLKC_LOG_DEBUG, "Update progress: %lu%%", static_cast<unsigned long>(percent));
}

namespace {

bool FetchVulnScanConfig(velkarin_configuration_t_vulnerability_scan_t* section) {
  if (getuid() != 0) {
    return vlkconfig::ConfigUtil::user_get_config<velkarin_configuration_t_vulnerability_scan_t,
                                                  CONFIG_CODE_VULNERABILITY_SCAN>(section);
  }
  char* raw = nullptr;
  const int len = vlk_get_config(&raw, CONFIG_CODE_VULNERABILITY_SCAN);
  const base::CPtr<char, std::free> reply(raw);
  if (len < 0 || reply == nullptr) return false;
  const std::string bytes(reply.get(), static_cast<size_t>(len));
  if (!section->ParseFromString(bytes)) {
    section->Clear();
    return false;
  }
  return true;
}

}  // namespace

void RunVulnScan() {
  velkarin_configuration_t_vulnerability_scan_t section;
  if (!FetchVulnScanConfig(&section)) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to get vulnerability scan config");
    return;
  }
  if (!section.scan_on_signature_update()) {
    VLKC_LOG(VLKC_LOG_INFO,
             "Run vulnerability scan on signature update not configured, skipping scan");
    return;
  }
  VLKC_LOG(VLKC_LOG_INFO,
           "Run vulnerability scan on signature update configured, running vulnerability scan");
  static const char kAutoPatch[] =
      "{\"type\":\"VLK_VUL_SCAN_START\", \"msg\":{ \"source\":\"qdr\", \"autopatch\":true}}";
  static const char kPlain[] = "{\"type\":\"VLK_VUL_SCAN_START\"}";
  if (section.auto_patch().level() != "0") {
    (void)base::ws_send_message(kAutoPatch, sizeof kAutoPatch - 1, nullptr);
  } else {
    (void)base::ws_send_message(kPlain, sizeof kPlain - 1, nullptr);
  }
}

void RefreshComponentVersions(const std::set<std::string>&) {}

void NotifyClient(const ComponentUpdate&) {}

bool RefreshPublicIP() {
  vlkc_shm_t* shm = vlkc_get_shm();
  if (shm == nullptr) return false;
  std::string address = base::get_public_ip();
  if (address.empty()) address.assign(shm->peer_ip, strnlen(shm->peer_ip, sizeof shm->peer_ip));
  if (address == std::string(shm->public_ip, strnlen(shm->public_ip, sizeof shm->public_ip))) {
    return false;
  }
  strlcpy(shm->public_ip, address.c_str(), sizeof shm->public_ip);
  (void)vlkc_sync_shm(shm);
  return true;
}

}  // namespace update
