// The end of a proxied attempt's time limit, as the handshakes see it.
//
// Closing the socket ends a pending connect, write or read, but not a name resolution: the
// resolver's lookup runs on its own thread and would hand its result to the next step after the
// limit. A handshake registers its resolver here while it lives, and checks Passed() when a
// resolution completes, so that nothing is started once the limit has been reached. Nor does it
// end the connect to the proxy, whose attempts run on sockets of their own (timed_connect.h):
// that connect registers how to end it while it runs. A GSS-API step, which waits inside the
// library, is ended by neither: it is handed the limit's time point (Deadline) and given up there
// (bounded_call.h).
#pragma once

#include <asio/ip/tcp.hpp>

#include <functional>
#include <utility>

#include "proxy/bounded_call.h"

namespace update::proxy {

class Expiry {
 public:
  // `deadline`: when the owner of the limit will Pass() it (none by default).
  explicit Expiry(proxy::Deadline deadline = kNoDeadline) : deadline_(deadline) {}
  Expiry(const Expiry&) = delete;
  Expiry& operator=(const Expiry&) = delete;

  bool Passed() const { return passed_; }
  proxy::Deadline Deadline() const { return deadline_; }

  // Called by the owner of the time limit when it is reached.
  void Pass() {
    passed_ = true;
    if (resolver_ != nullptr) resolver_->cancel();
    // Taken out first: ending the connect lets it unregister itself.
    const std::function<void()> end = std::exchange(connect_, nullptr);
    if (end) end();
  }

  // A handshake's resolver, watched from its construction until its destruction.
  void Watch(asio::ip::tcp::resolver* resolver) { resolver_ = resolver; }

  // What ends a connect under way when the limit is reached; empty once it has ended.
  void WatchConnect(std::function<void()> end) { connect_ = std::move(end); }

 private:
  proxy::Deadline deadline_;
  bool passed_ = false;
  asio::ip::tcp::resolver* resolver_ = nullptr;
  std::function<void()> connect_;
};

// Registers a resolver with an Expiry for the lifetime of the object that owns both.
class ExpiryWatch {
 public:
  ExpiryWatch(Expiry& expiry, asio::ip::tcp::resolver& resolver) : expiry_(expiry) {
    expiry_.Watch(&resolver);
  }
  ~ExpiryWatch() { expiry_.Watch(nullptr); }
  ExpiryWatch(const ExpiryWatch&) = delete;
  ExpiryWatch& operator=(const ExpiryWatch&) = delete;

  bool Passed() const { return expiry_.Passed(); }
  Expiry& expiry() const { return expiry_; }

 private:
  Expiry& expiry_;
};

}  // namespace update::proxy
