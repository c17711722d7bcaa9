// The end of a proxied attempt's time limit, as the handshakes see it.
//
// Closing the socket ends a pending write or read, but not the connect to the proxy, whose
// attempts run on sockets of their own (timed_connect.h): that connect registers how to end it
// while it runs. What waits inside a library, and no closing ends (a name lookup, lookup.h; a
// GSS-API step), is handed the limit's time point (Deadline) and given up there
// (bounded_call.h).
#pragma once

#include <algorithm>
#include <chrono>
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

  // Once the limit has been passed, no later than the moment it was: what a step that comes
  // after the limit would wait for is not started.
  proxy::Deadline Deadline() const { return deadline_; }

  // Called by the owner of the time limit when it is reached.
  void Pass() {
    deadline_ = std::min(deadline_, std::chrono::steady_clock::now());
    // Taken out first: ending the connect lets it unregister itself.
    const std::function<void()> end = std::exchange(connect_, nullptr);
    if (end) end();
  }

  // What ends a connect under way when the limit is reached; empty once it has ended.
  void WatchConnect(std::function<void()> end) { connect_ = std::move(end); }

 private:
  proxy::Deadline deadline_;
  std::function<void()> connect_;
};

}  // namespace update::proxy
