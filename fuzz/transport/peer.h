// A peer on 127.0.0.1 that plays the fuzzer's bytes as everything it sends on one connection,
// so that the readers of network bytes run as they do in the program: over a real socket, each
// read taking what has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// For the lifetime of the object, the next connection to port() is answered with `data`
// whole; then the peer ends its sending side and reads (and keeps) what the client sends
// until the client closes. The
// destructor waits for that, so destroy it after the client has closed its socket. One peer
// thread serves the whole run (a thread per input would cost more than the input's work).
class Peer {
 public:
  Peer(const std::uint8_t* data, std::size_t size);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string port() const;

  // What the client sent on the connection, once the destructor has waited for its end: at
  // most kMaxSent bytes.
  static std::string Sent();
  static constexpr std::size_t kMaxSent = 1 << 20;
};

}  // namespace fuzz
