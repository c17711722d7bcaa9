// Runs the scripted appliance (tests/peers/appliance/appliance_peer.py) for one connection and
// reads back what it received.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "settings.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/peer.h"

namespace test_support {

inline std::string CredDir() { return BinaryDir() + "/appliance_credentials"; }

// Runs a shell command; true on exit status 0.
inline bool Sh(const std::string& cmd) { return Shell(cmd) == 0; }

// A key and a certificate for common name cn issued by the built-in CA, as dir/name.key and
// dir/name.pem, with the extensions of extfile when one is given; true when openssl made them.
inline bool IssueByBuiltInCa(const std::string& dir, const std::string& name, const std::string& cn,
                             const std::string& extfile = "") {
  const std::string ca = CredDir();
  return Sh("mkdir -p " + dir + " && cd " + dir + " && openssl req -newkey rsa:2048 -nodes -subj /CN=" + cn +
            " -keyout " + name + ".key -out " + name + ".csr 2>/dev/null && openssl x509 -req -in " + name +
            ".csr -CA " + ca + "/ca.pem -CAkey " + ca + "/ca.key -CAcreateserial -days 30" +
            (extfile.empty() ? "" : " -extfile " + extfile) + " -out " + name + ".pem 2>/dev/null");
}

struct TlsFiles {
  std::string cert, key, client_ca;
  // The one TLS version the peer speaks ("1.1", ...); empty for any.
  std::string version;
};

class AppliancePeer {
 public:
  // `script` is the JSON step list; an empty `tls.cert` serves plain TCP; `host` is the local
  // address it listens on.
  explicit AppliancePeer(const std::string& script, const TlsFiles& tls = {}, int port = 0,
                const std::string& host = "127.0.0.1")
      : dir_(MakeTempDir("appliance_peer")) {
    if (dir_.empty()) dir_ = "/tmp";
    std::ofstream(dir_ + "/script.json") << script;
    log_ = dir_ + "/log.jsonl";
    std::vector<std::string> args = {"--script", dir_ + "/script.json", "--log", log_,
                                     "--pad", settings::appliance_pad,
                                     "--des3-key", settings::appliance_des3_key,
                                     "--des3-iv", settings::appliance_des3_iv,
                                     "--hmac-key", settings::appliance_hmac_key,
                                     "--host", host, "--port", std::to_string(port)};
    if (!tls.cert.empty()) {
      args.insert(args.end(), {"--cert", tls.cert, "--key", tls.key});
      if (!tls.client_ca.empty()) args.insert(args.end(), {"--client-ca", tls.client_ca});
      if (!tls.version.empty()) args.insert(args.end(), {"--tls-version", tls.version});
    }
    // It prints "READY <port>" once it listens.
    peer_ = std::make_unique<Peer>(
        PythonPeer("appliance/appliance_peer.py", args), "");
  }
  ~AppliancePeer() {
    peer_.reset();
    if (dir_ != "/tmp") RemoveAll(dir_);
  }
  AppliancePeer(const AppliancePeer&) = delete;
  AppliancePeer& operator=(const AppliancePeer&) = delete;

  uint16_t port() const { return uint16_t(peer_->port()); }
  // Waits for the peer to finish its script (it exits after one connection).
  void Wait() { peer_->Wait(); }
  // Ends the peer whether or not it saw a connection (its log stays readable).
  void Stop() { peer_->Stop(); }
  // The log lines, parsed; waits for the peer first.
  std::vector<rapidjson::Document> Log() {
    Wait();
    std::vector<rapidjson::Document> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      out.emplace_back();
      out.back().Parse(line.c_str());
    }
    return out;
  }

 private:
  std::string dir_, log_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace test_support
