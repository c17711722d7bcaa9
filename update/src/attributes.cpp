/*
 * Fills the Attributes record for one update run from the configuration service. Update fetches
 * the system section, sets the transport switches, then calls LoadUpdateServers, which reads
 * use_tls back from the record, so those steps must stay in that order. Update then fills the
 * proxy, identity, feature and host values the request reports. LoadUpdateServers fetches again
 * and rebuilds the ordered server list. GetUpdateServer and GetUpdatePort pick the default host
 * and port by region and transport.
 */
#include "attributes.h"

#include <openssl/crypto.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "config_util.h"
#include "device_id.h"
#include "ecdata.pb.h"
#include "endpoint.h"
#include "feature/features.h"
#include "net_util.h"
#include "proxy_type.h"
#include "settings.h"
#include "system_util.h"
#include "value_crypt.h"
#include "vlk_config.h"
#include "vlkc_log.h"
#include "vlkconfig.pb.h"

namespace update {
namespace {

using SystemSection = velkarin_configuration_t_system_t;

bool FetchSystem(SystemSection* section) {
  return vlkconfig::ConfigUtil::get_config<SystemSection, CONFIG_CODE_SYSTEM>(section);
}

// "Enc " followed by the hexadecimal form of a value-encryption container; anything else,
// or a container that does not open, gives the empty password.
Secret DecipherPassword(const std::string& setting) {
  static const std::string kPrefix = "Enc ";
  if (setting.compare(0, kPrefix.size(), kPrefix) != 0) return Secret();
  const std::string hex = setting.substr(kPrefix.size());
  // The binary buffer gets the hex text's length plus a fixed margin; hex2bin lowers bin_len to
  // the bytes it wrote.
  int bin_len = static_cast<int>(hex.size()) + 28;
  std::unique_ptr<char[]> bin(new char[bin_len]());
  if (hex2bin(hex.data(), static_cast<int>(hex.size()), bin.get(), &bin_len) != 0) {
    return Secret();
  }
  // The plain buffer is sized from the whole setting and has a zeroed extra byte. decrypt_buffer
  // is given its capacity in plain_len and sets it to the plain text's length.
  int plain_len = static_cast<int>(setting.size());
  std::unique_ptr<char[]> plain(new char[plain_len + 1]());
  // The value key sits on the stack only until decrypt_buffer returns, and is wiped straight
  // after.
  char key[settings::config_value_key_size + 1];
  settings::config_value_key(key);
  const int rc = decrypt_buffer(bin.get(), bin_len, plain.get(), &plain_len, key);
  OPENSSL_cleanse(key, sizeof key);
  Secret password;
  // The password is kept only when decryption reports success with a non-negative length;
  // otherwise the empty Secret is returned.
  if (rc == 0 && plain_len >= 0) {
    password = Secret(std::string_view(plain.get(), static_cast<size_t>(plain_len)));
  }
  // The plain text is a secret: leave no copy of it behind in the heap.
  OPENSSL_cleanse(plain.get(), setting.size() + 1);
  return password;
}

template <typename T>
void AppendFeature(std::string& features) {
  // A feature that is not installed adds nothing. For example, an installed feature whose kName is
  // X adds "X;", or "X(R);" when it is also enabled.
  if (!T::Installed()) return;
  features += T::kName;
  if (T::Enabled()) features += "(R)";
  features += ";";
}

}  // namespace

bool Attributes::Update() {
  SystemSection system;
  if (!FetchSystem(&system)) return false;

  const auto& update_settings = system.update();
  // TLS is used unless the legacy setting is non-zero, and LoadUpdateServers reads this choice
  // back.
  config_.network.use_tls = update_settings.use_legacy_qob() == 0;
  config_.network.use_ocsp = update_settings.ocsp_mode() != 0;

  LoadUpdateServers();

  const auto& proxy = system.proxy();
  // The proxy fields are written only when the proxy applies to updates; otherwise config_.proxy
  // keeps what it already held.
  if (proxy.update()) {
    config_.proxy.host = endpoint::Unbracketed(proxy.address());
    config_.proxy.port = std::to_string(proxy.port());
    config_.proxy.type = proxy::TypeFromName(proxy.type());
    config_.proxy.username = proxy.username();
    config_.proxy.password = DecipherPassword(proxy.password());
    config_.proxy.fail_over = proxy.fail_over_to_qob();
  }

  config_.firmware = "VLK100-FW-7.2.6-0872";
  config_.serial_number = ac_getsn();
  config_.uid2 = ac_getuid_ex();
  config_.build_banner = "Release Build";

  ecdata_t ecdata;
  (void)vlkconfig::ConfigUtil::get_config<ecdata_t, CONFIG_CODE_ECDATA>(&ecdata);
  config_.registered_device = ecdata.qdr_sn();

  config_.sandboxing = false;
  config_.remote_log_upload = system.log_settings().remote_logging().log_upload_enabled();

  std::string features;
  AppendFeature<feature::AV>(features);
  AppendFeature<feature::VulnScan>(features);
  AppendFeature<feature::EndpointControl>(features);
  AppendFeature<feature::USBMonitor>(features);
  AppendFeature<feature::SSLVPN>(features);
  AppendFeature<feature::IPSECVPN>(features);
  AppendFeature<feature::ZTNA>(features);
  config_.features = features;

  config_.host = base::get_ip_from_interface(base::get_default_interface());
  config_.os = "Linux (" + base::util::get_os_version() + ")";
  config_.language = "en";

  // The buffer is zeroed and strnlen is bounded by its size, so the uid is at most 11 characters
  // even without a terminator.
  char uid[11] = {0};
  GenerateUIDA(uid, sizeof uid);
  config_.uid.assign(uid, strnlen(uid, sizeof uid));
  return true;
}

void Attributes::LoadUpdateServers() {
  SystemSection system;
  // On failure the run goes on with the default-constructed section, so the custom-server branch
  // reads its defaults.
  if (!FetchSystem(&system)) {
    VLKC_LOG(VLKC_LOG_WARNING, "Failed to retrieve client config");
  }
  config_.servers.clear();

  // The transport was chosen by Update from its own fetch; a failed fetch here must not turn
  // it back to the schema default and pair the chosen transport with the other one's host.
  const bool use_tls = config_.network.use_tls;
  const auto& update_settings = system.update();
  // A custom server adds two entries, one on its port and one on its fail-over port. For example,
  // port 8443 with fail-over port 443 gives host:8443, then host:443.
  if (update_settings.use_custom_server()) {
    // An IPv6 address may be configured in brackets, as it is written with a port.
    const std::string server = endpoint::Unbracketed(update_settings.server());
    config_.servers.push_back({server, std::to_string(update_settings.port())});
    config_.servers.push_back({server, std::to_string(update_settings.failoverport())});
  }
  // The default server is appended after any custom entries, so it is tried last, and only when no
  // custom server is set or fail-over to it is enabled.
  if (!update_settings.use_custom_server() || update_settings.fail_over_to_qob()) {
    config_.servers.push_back(
        {GetUpdateServer(update_settings.restrict_services_to_regions(), use_tls),
         std::to_string(GetUpdatePort(use_tls))});
  }
}

std::string Attributes::GetUpdateServer(const std::string& region, bool use_tls) {
  if (region == "USA") return use_tls ? settings::kServerUsTls : settings::kServerUsPlain;
  // EU has no plain host here, so an EU region without TLS yields an empty host.
  if (region == "EU") return use_tls ? settings::kServerEuTls : std::string();
  return use_tls ? settings::kServerGlobalTls : settings::kServerGlobalPlain;
}

int Attributes::GetUpdatePort(bool use_tls) { return use_tls ? 443 : 80; }

}  // namespace update
