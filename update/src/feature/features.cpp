/*
 * Answers, for each client feature, whether it is installed and whether it is enabled. Most
 * features ask the service control layer about their own service: vlkservctl_installed gives the
 * first answer, and the enabled bit of the service's status gives the second. Endpoint control
 * answers true to both, and the USB monitor takes its switch from the configuration.
 * Installed(name) maps a protocol name to the matching Installed function.
 */
#include "feature/features.h"

#include "config_util.h"
#include "vlkconfig.pb.h"
#include "vlkservctl.h"

namespace update {
namespace feature {

namespace {

// Only the enabled bit counts; other status bits set beside it change nothing.
bool enabled_bit(int kind) { return (base::vlkservctl_status(kind) & base::VLKSERV_STATUS_ENABLED) != 0; }

}  // namespace

bool AV::Installed() { return base::vlkservctl_installed(base::VLKSERV_ANTIVIRUS); }
bool AV::Enabled() { return enabled_bit(base::VLKSERV_ANTIVIRUS); }

bool VulnScan::Installed() { return base::vlkservctl_installed(base::VLKSERV_VULNSCAN); }
bool VulnScan::Enabled() { return enabled_bit(base::VLKSERV_VULNSCAN); }

bool EndpointControl::Installed() { return true; }
bool EndpointControl::Enabled() { return true; }

// Removable-media control lives in the antivirus monitor, but its switch is a section of its own.
bool USBMonitor::Installed() { return base::vlkservctl_installed(base::VLKSERV_ANTIVIRUS); }
bool USBMonitor::Enabled() {
  velkarin_configuration_t config;
  // A failed fetch leaves the message at its defaults, where the flag is off.
  (void)vlkconfig::ConfigUtil::get_config<velkarin_configuration_t, CONFIG_CODE_ALL>(&config);
  // Read from removable_media_access, so this switch is independent of the antivirus service's own
  // enabled bit.
  return config.removable_media_access().enabled();
}

bool SSLVPN::Installed() { return base::vlkservctl_installed(base::VLKSERV_SSLVPN); }
bool SSLVPN::Enabled() { return enabled_bit(base::VLKSERV_SSLVPN); }

bool IPSECVPN::Installed() { return base::vlkservctl_installed(base::VLKSERV_IPSECVPN); }
bool IPSECVPN::Enabled() { return enabled_bit(base::VLKSERV_IPSECVPN); }

bool ZTNA::Installed() { return base::vlkservctl_installed(base::VLKSERV_ZTNA); }
bool ZTNA::Enabled() { return enabled_bit(base::VLKSERV_ZTNA); }

bool Installed(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    bool (*installed)();
  } kFeatures[] = {
      {AV::kName, AV::Installed},         {VulnScan::kName, VulnScan::Installed},
      {EndpointControl::kName, EndpointControl::Installed},
      {USBMonitor::kName, USBMonitor::Installed}, {SSLVPN::kName, SSLVPN::Installed},
      {IPSECVPN::kName, IPSECVPN::Installed},     {ZTNA::kName, ZTNA::Installed},
  };
  for (const auto& feature : kFeatures) {
    // Names compare exactly, case included, so "av" finds nothing and gives false.
    if (feature.name == name) return feature.installed();
  }
  return false;
}

}  // namespace feature
}  // namespace update
