// Runs the scripted appliance (tests/peers/appliance/appliance_peer.py) for one connection and
// reads back what it received.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "settings.h"

extern char** environ;

namespace appliance_test {

inline std::string SourceDir() {
  const char* s = getenv("VLK_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

inline std::string BinaryDir() {
  const char* s = getenv("VLK_BINARY_DIR");
  return s != nullptr ? s : ".";
}

inline std::string CredDir() { return BinaryDir() + "/appliance_credentials"; }

// Runs a shell command; true on exit status 0.
inline bool Sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

struct TlsFiles {
  std::string cert, key, client_ca;
};

class Peer {
 public:
  // `script` is the JSON step list; an empty `tls.cert` serves plain TCP; `host` is the local
  // address it listens on.
  explicit Peer(const std::string& script, const TlsFiles& tls = {}, int port = 0,
                const std::string& host = "127.0.0.1") {
    char dir[] = "/tmp/appliance_peerXXXXXX";
    dir_ = mkdtemp(dir) != nullptr ? dir : "/tmp";
    std::ofstream(dir_ + "/script.json") << script;
    log_ = dir_ + "/log.jsonl";
    std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/peers/appliance/appliance_peer.py",
                                     "--script", dir_ + "/script.json", "--log", log_,
                                     "--pad", settings::appliance_pad,
                                     "--des3-key", settings::appliance_des3_key,
                                     "--des3-iv", settings::appliance_des3_iv,
                                     "--hmac-key", settings::appliance_hmac_key,
                                     "--host", host, "--port", std::to_string(port)};
    if (!tls.cert.empty()) {
      args.insert(args.end(), {"--cert", tls.cert, "--key", tls.key});
      if (!tls.client_ca.empty()) args.insert(args.end(), {"--client-ca", tls.client_ca});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {};
    if (out != nullptr && fgets(line, sizeof line, out) != nullptr) sscanf(line, "READY %d", &port_);
    if (out != nullptr) fclose(out);
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    Sh("rm -rf " + dir_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return uint16_t(port_); }
  // Waits for the peer to finish its script (it exits after one connection).
  void Wait() {
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Ends the peer whether or not it saw a connection (its log stays readable).
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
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
  pid_t pid_ = -1;
  int port_ = 0;
};

inline std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string Hex(const void* data, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<const uint8_t*>(data)[i];
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

inline std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

}  // namespace appliance_test
