// The end of a proxied attempt's time limit, as the handshakes see it.
//
// Closing the socket ends a pending connect, write or read, but not a name resolution: the
// resolver's lookup runs on its own thread and would hand its result to the next step after the
// limit. A handshake registers its resolver here while it lives, and checks Passed() when a
// resolution completes, so that nothing is started once the limit has been reached.
#pragma once

#include <asio/ip/tcp.hpp>

namespace update::proxy {

class Expiry {
 public:
  Expiry() = default;
  Expiry(const Expiry&) = delete;
  Expiry& operator=(const Expiry&) = delete;

  bool Passed() const { return passed_; }

  // Called by the owner of the time limit when it is reached.
  void Pass() {
    passed_ = true;
    if (resolver_ != nullptr) resolver_->cancel();
  }

  // A handshake's resolver, watched from its construction until its destruction.
  void Watch(asio::ip::tcp::resolver* resolver) { resolver_ = resolver; }

 private:
  bool passed_ = false;
  asio::ip::tcp::resolver* resolver_ = nullptr;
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

 private:
  Expiry& expiry_;
};

}  // namespace update::proxy
