// The client attributes of one update run: the ordered distribution servers, the transport
// switches, the proxy settings, and the values the request reports about this client.
#pragma once

#include <string>
#include <vector>

#include "proxy_type.h"
#include "secret.h"

namespace update {

class Attributes {
 public:
  struct Server {
    std::string host;
    std::string port;
  };

  struct Network {
    bool use_tls = false;
    bool use_ocsp = false;
  };

  struct Proxy {
    proxy::Type type = proxy::Type::kNone;
    std::string host;
    std::string port;
    std::string username;
    Secret password;
    bool fail_over = false;
  };

  struct Config {
    std::vector<Server> servers;
    Network network;
    Proxy proxy;
    std::string firmware;
    std::string serial_number;
    std::string uid2;
    std::string uid;
    std::string registered_device;
    std::string host;
    std::string os;
    std::string language;
    bool sandboxing = false;
    bool remote_log_upload = false;
    std::string features;
    std::string build_banner;
  };

  Attributes() = default;

  // Fetches the configuration and fills the whole record; false, with the record untouched,
  // when the system section cannot be fetched.
  bool Update();
  const Config& GetConfig() const { return config_; }
  void LoadUpdateServers();

  static std::string GetUpdateServer(const std::string& region, bool use_tls);
  static int GetUpdatePort(bool use_tls);

 private:
  Config config_;
};

}  // namespace update
