// A peer on 127.0.0.1 that plays the fuzzer's bytes as everything it sends, so that the readers
// of network bytes run as they do in the program: over a real socket, each read taking what has
// arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// How the peer sends the fuzzer's bytes.
enum class Play {
  kWhole,        // all at once, on the first connection
  kHttpReplies,  // as HTTP replies (HttpReplies), each after the client's next request, on the
                 // connection the client sends it on (a new one when it closed the last)
};

// The fuzzer's bytes cut into HTTP replies: a header up to its empty line, then as many bytes of
// body as its first Content-Length field says (both read as header_rule.h reads a header). A
// reply without that length, or whatever is left without an empty line, takes the rest.
std::vector<std::string_view> HttpReplies(std::string_view data);

// For the lifetime of the object, the connections to port() are answered with `data` as `play`
// says; once it is sent, the peer ends its sending side and reads (and keeps) what the client
// sends until the client closes. The destructor waits for that, so destroy it after the client
// has closed its socket. One peer thread serves the whole run (a thread per input would cost
// more than the input's work).
class Peer {
 public:
  Peer(const std::uint8_t* data, std::size_t size, Play play = Play::kWhole);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string port() const;

  // What the client sent, on every connection, once the destructor has waited for its end: at
  // most kMaxSent bytes.
  static std::string Sent();
  static constexpr std::size_t kMaxSent = 1 << 20;
};

}  // namespace fuzz
