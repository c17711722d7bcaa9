// Test-side helpers: the scripted proxy peer, the program's log file, and a handshake against the
// peer.
#pragma once

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "handshake_runner.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/log_file.h"
#include "support/peer.h"
#include "support/process.h"

namespace test {

using test_support::FreePort;
using test_support::Hex;
using test_support::SourceDir;
using Log = test_support::ProgramLog;

// The scripted peer (tests/peers/proxy_peer), playing one JSON script on each connection.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& script) {
    static std::atomic<int> counter{0};
    record_ = "/tmp/proxy-peer-" + std::to_string(getpid()) + "-" + std::to_string(++counter) +
              ".hex";
    peer_ = std::make_unique<test_support::Peer>(
        std::vector<std::string>{"/usr/bin/python3", "-S",
                                 SourceDir() + "/tests/peers/proxy_peer/proxy_peer.py",
                                 "--record", record_, "--script", script},
        "");
    if (Port().empty()) ADD_FAILURE() << "the scripted peer did not start";
  }
  ~ScriptedPeer() { unlink(record_.c_str()); }

  std::string Port() const { return peer_->ready_text(); }

  // Everything received so far, as lower-case hex.
  std::string Received() const {
    std::ifstream in(record_);
    std::string all, line;
    while (std::getline(in, line)) all += line;
    return all;
  }

  // Stops the peer, so that everything it read is recorded.
  void Stop() { peer_->Stop(); }

 private:
  std::string record_;
  std::unique_ptr<test_support::Peer> peer_;
};

// A peer's script that ends the handshake early, and the line the failed step logs.
struct StepFailure {
  const char* name;
  std::string script;
  const char* line;
};

// One handshake against a scripted peer of its own, with the program's log emptied before the peer
// starts.
struct PeerHandshake : Handshake {
  explicit PeerHandshake(const std::string& script) : peer(script) {}
  Log log;
  ScriptedPeer peer;
};

}  // namespace test
