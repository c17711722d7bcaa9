// A nanomsg REP socket on an endpoint of the suite that answers one request with a fixed reply,
// from a thread of its own: for the replies the real services never send. Header only, for the
// tests that link nanomsg (through base).
#pragma once

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include <cstddef>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

class ReplyPeer {
 public:
  // Waits up to timeout_ms for the request.
  ReplyPeer(const std::string& endpoint, std::string reply, int timeout_ms) : reply_(std::move(reply)) {
    sock_ = nn_socket(AF_SP, NN_REP);
    nn_setsockopt(sock_, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    bound_ = sock_ >= 0 && nn_bind(sock_, endpoint.c_str()) >= 0;
    thread_ = std::thread([this] {
      void* message = nullptr;
      const int n = nn_recv(sock_, &message, NN_MSG, 0);
      if (n < 0) return;
      request_.assign(static_cast<char*>(message), static_cast<std::size_t>(n));
      nn_freemsg(message);
      nn_send(sock_, reply_.data(), reply_.size(), 0);
    });
  }
  ~ReplyPeer() {
    Join();
    nn_close(sock_);
  }
  ReplyPeer(const ReplyPeer&) = delete;
  ReplyPeer& operator=(const ReplyPeer&) = delete;

  bool bound() const { return bound_; }
  // The request it answered (empty when none came); waits until it answered or gave up.
  const std::string& request() {
    Join();
    return request_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string reply_;
  std::string request_;
  int sock_ = -1;
  bool bound_ = false;
  std::thread thread_;
};

}  // namespace test_support
