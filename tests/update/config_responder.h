// A stand-in for the suite's configuration service inside a test program: it binds the suite's
// real socket (so only inside the sandbox) and answers each request code with replies the test
// queued for it.
#pragma once

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlkconfig.pb.h"

namespace test_support {

inline constexpr char kConfigEndpoint[] =
    "ipc:///var/run/velkarin/5b0e9c27a41f6d38c2e7b904d16a3f5c.ipc";
inline constexpr int kSystemCode = 3;
// A field whose length runs past the end: no message parses from it.
inline const std::string kUnparsable("\x22\x05\x12", 3);

// The configuration's system section that sends the run to the peers at `first_port` and then
// `second_port` on this machine, over plain HTTP, and to no server of the suite's.
inline std::string PlainPeers(const std::string& first_port, const std::string& second_port) {
  velkarin_configuration_t_system_t system;
  auto* update = system.mutable_update();
  update->set_use_legacy_qob(1);  // plain HTTP
  update->set_use_custom_server(true);
  update->set_server("127.0.0.1");
  update->set_port(std::stoi(first_port));
  update->set_failoverport(std::stoi(second_port));
  update->set_fail_over_to_qob(false);  // the two peers alone
  return system.SerializeAsString();
}

// Answers each request code with the replies queued for it, in order; the last one repeats.
// A code with nothing queued gets the empty reply (the schema's defaults). Each reply waits
// `delay` first, for tests that need the program busy in its request for a while.
class ConfigResponder {
 public:
  explicit ConfigResponder(std::map<int, std::deque<std::string>> replies,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : replies_(std::move(replies)), delay_(delay) {
    mkdir("/var/run/velkarin", 0751);
    sock_ = nn_socket(AF_SP, NN_REP);
    int timeout = 100;
    EXPECT_GE(sock_, 0);
    EXPECT_EQ(nn_setsockopt(sock_, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof timeout), 0);
    EXPECT_GE(nn_bind(sock_, kConfigEndpoint), 0) << nn_strerror(nn_errno());
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConfigResponder() {
    stop_ = true;
    thread_.join();
    nn_close(sock_);
  }

  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

 private:
  void Serve() {
    while (!stop_) {
      void* buf = nullptr;
      const int n = nn_recv(sock_, &buf, NN_MSG, 0);
      if (n < 0) continue;
      const int code = n >= 2 ? static_cast<unsigned char*>(buf)[1] : -1;
      nn_freemsg(buf);
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.push_back(code);
        auto& queue = replies_[code];
        if (!queue.empty()) {
          reply = queue.front();
          if (queue.size() > 1) queue.pop_front();
        }
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      nn_send(sock_, reply.data(), reply.size(), 0);
    }
  }

  std::map<int, std::deque<std::string>> replies_;
  const std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::vector<int> codes_;
  std::atomic<bool> stop_{false};
  int sock_ = -1;
  std::thread thread_;
};

}  // namespace test_support
