// The seven client features and their protocol names.
#pragma once

#include <string_view>

#include "feature/feature.h"

namespace update {
namespace feature {

class AV final : public FeatureImpl<AV> {
 public:
  static constexpr const char kName[] = "AV";
  static bool Installed();
  static bool Enabled();
};

class VulnScan final : public FeatureImpl<VulnScan> {
 public:
  static constexpr const char kName[] = "VULN";
  static bool Installed();
  static bool Enabled();
};

class EndpointControl final : public FeatureImpl<EndpointControl> {
 public:
  static constexpr const char kName[] = "EPC";
  static bool Installed();
  static bool Enabled();
};

class USBMonitor final : public FeatureImpl<USBMonitor> {
 public:
  static constexpr const char kName[] = "USBMON";
  static bool Installed();
  static bool Enabled();
};

class SSLVPN final : public FeatureImpl<SSLVPN> {
 public:
  static constexpr const char kName[] = "SSLVPN";
  static bool Installed();
  static bool Enabled();
};

class IPSECVPN final : public FeatureImpl<IPSECVPN> {
 public:
  static constexpr const char kName[] = "IPSECVPN";
  static bool Installed();
  static bool Enabled();
};

class ZTNA final : public FeatureImpl<ZTNA> {
 public:
  static constexpr const char kName[] = "ZTNA";
  static bool Installed();
  static bool Enabled();
};

// Whether the feature of that protocol name is installed on this machine; false for a name that
// no feature above has.
bool Installed(std::string_view name);

}  // namespace feature
}  // namespace update
