/*
 * Reports, for each module kind, whether its program file exists and whether its configuration
 * section turns it on. vlkservctl_installed looks only at the files; vlkservctl_status passes a
 * file path and a per-module predicate to probe, and each predicate fetches its section through
 * ConfigUtil::get_config. REALTIME shares the antivirus program file but also needs the nested
 * real-time flag, and VPN merges the SSL and IPsec results. Nothing is cached: every call checks
 * the file system and reads the configuration again.
 */
#include "vlkservctl.h"

#include <sys/stat.h>

#include "config_util.h"
#include "vlkconfig.pb.h"

namespace base {

namespace {

constexpr char kVulscan[] = "/opt/velkarin/vulscan";
constexpr char kVmon[] = "/opt/velkarin/vmon";
constexpr char kSslvpn[] = "/opt/velkarin/vpn";
constexpr char kIked[] = "/opt/velkarin/iked";
constexpr char kZtproxy[] = "/opt/velkarin/ztproxy";

// Any successful stat counts, a folder included; stat follows links, so a link whose target is
// gone counts as absent.
bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The section of `code`, read into T; false when it could not be fetched or parsed.
template <typename T, config_code_t code>
bool fetch(T& section) {
  return vlkconfig::ConfigUtil::get_config<T, code>(&section);
}

// The predicate runs even when the file is missing, so a module can report 1 (enabled, not
// installed): missing file and enabled section give 1, both present give 3.
int probe(const char* program, bool (*enabled)()) {
  int status = exists(program) ? VLKSERV_STATUS_INSTALLED : 0;
  if (enabled()) status |= VLKSERV_STATUS_ENABLED;
  return status;
}

bool vulnscan_enabled() {
  velkarin_configuration_t_vulnerability_scan_t s;
  return fetch<decltype(s), CONFIG_CODE_VULNERABILITY_SCAN>(s) && s.enabled();
}

bool antivirus_enabled() {
  velkarin_configuration_t_antivirus_t s;
  return fetch<decltype(s), CONFIG_CODE_ANTIVIRUS>(s) && s.enabled();
}

// The antivirus flag must be set as well as the nested real-time one, so real-time alone reports
// off.
bool realtime_enabled() {
  velkarin_configuration_t_antivirus_t s;
  return fetch<decltype(s), CONFIG_CODE_ANTIVIRUS>(s) && s.enabled() &&
         s.real_time_protection().enabled();
}

// Only the SSL options' flag is read; the VPN section has no top-level flag consulted here, and
// IPsec reads its own options below.
bool sslvpn_enabled() {
  velkarin_configuration_t_vpn_t s;
  return fetch<decltype(s), CONFIG_CODE_VPN>(s) && s.sslvpn().options().enabled();
}

bool ipsecvpn_enabled() {
  velkarin_configuration_t_vpn_t s;
  return fetch<decltype(s), CONFIG_CODE_VPN>(s) && s.ipsecvpn().options().enabled();
}

bool ztna_enabled() {
  velkarin_configuration_t_ztna_t s;
  return fetch<decltype(s), CONFIG_CODE_ZTNA>(s) && s.enabled();
}

}  // namespace

// VLKSERV_REALTIME has no case, so it falls to the default false even though vlkservctl_status
// checks its program file.
bool vlkservctl_installed(int kind) {
  switch (kind) {
    case VLKSERV_VULNSCAN: return exists(kVulscan);
    case VLKSERV_ANTIVIRUS: return exists(kVmon);
    case VLKSERV_VPN: return exists(kSslvpn) || exists(kIked);
    case VLKSERV_SSLVPN: return exists(kSslvpn);
    case VLKSERV_IPSECVPN: return exists(kIked);
    case VLKSERV_ZTNA: return exists(kZtproxy);
    default: return false;
  }
}

int vlkservctl_status(int kind) {
  switch (kind) {
    case VLKSERV_VULNSCAN: return probe(kVulscan, vulnscan_enabled);
    case VLKSERV_ANTIVIRUS: return probe(kVmon, antivirus_enabled);
    case VLKSERV_REALTIME: return probe(kVmon, realtime_enabled);
    // Bits merge across the two modules: SSL installed only (2) and IPsec enabled only (1) give 3.
    case VLKSERV_VPN: {
      int ssl = vlkservctl_status(VLKSERV_SSLVPN);
      return ssl | vlkservctl_status(VLKSERV_IPSECVPN);
    }
    case VLKSERV_SSLVPN: return probe(kSslvpn, sslvpn_enabled);
    case VLKSERV_IPSECVPN: return probe(kIked, ipsecvpn_enabled);
    case VLKSERV_ZTNA: return probe(kZtproxy, ztna_enabled);
    // Unknown kinds, zero included, report neither bit.
    default: return 0;
  }
}

}  // namespace base
