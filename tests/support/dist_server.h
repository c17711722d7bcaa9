// The distribution-server peer (tests/peers/dist_server/dist_server.py) on a loopback port, with
// its configuration and the requests it recorded in a folder of its own. It signs every response
// with the build's development keys (<build>/signing).
#pragma once

#include <memory>
#include <string>

#include "support/peer.h"

namespace test_support {

// Where the program finds the root it trusts.
inline constexpr char kInstalledRoot[] = "/opt/velkarin/root.envelope";
// Installs the build's development root there (the sandbox's /opt/velkarin; the peer signs
// every response with the development keys of the same build).
void InstallDevelopmentRoot();

class DistServer {
 public:
  struct Options {
    std::string config_json = "{}";
    bool tls = false;
    std::string cert, key, client_ca, ocsp;  // TLS only
  };
  // Throws std::runtime_error when the peer does not start.
  explicit DistServer(const Options& options);
  ~DistServer();
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  std::string port() const { return port_; }
  std::string dir() const { return dir_; }
  // Replaces what it answers from the next connection on.
  void SetConfig(const std::string& json);
  // Raw bytes of the n-th request (from 1); waits a little for the peer to write them.
  std::string Request(int n) const;
  std::string RequestJson(int n) const;

 private:
  std::string dir_;
  std::string port_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace test_support
