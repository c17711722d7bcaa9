// How a response is received: through one fixed buffer that stays in the processor's cache,
// each piece handed on to the exchange's sink (package_sink.h) as it arrives, so that memory
// does not grow with the package; a plain socket's reader is woken only for many bytes at a
// time (the receive low-water mark). The transports (legacy_downloader.h, tls_downloader.h)
// read each response's package through AsyncFeed.
#pragma once

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "transport/package_sink.h"
#include "transport/read_limits.h"

namespace update::receive {

// Size of the buffer that a response is received through: the most of the package that the
// transport holds at once.
inline constexpr std::size_t kReceiveBufferSize = 1024 * 1024;

// What one reception owns while it runs: the buffer it receives through and how many bytes of
// the package are still to come.
struct Reception {
  std::unique_ptr<char[]> buffer{new char[kReceiveBufferSize]};
  std::uint64_t missing = 0;
  int wake_bytes = 1;  // the socket's receive low-water mark while this reception reads it
};

// How many bytes a plain socket gathers before it wakes its reader. Woken for every segment,
// the reader spends more on waking and asking again than on the bytes; a peer must send every
// byte still missing, so waiting for at most that many never holds back the end (and a closed
// connection or an error wakes the reader whatever the mark).
inline constexpr std::size_t kWakeBytes = 256 * 1024;

// The largest receive low-water mark worth setting under the kernel whose release is `release`,
// as uname reports it: kWakeBytes from 5.11 on, 1 (no mark) before and for a release that does
// not start with its major and minor number. Older kernels wake a reader that waits for a mark
// only once the mark's worth of bytes is queued, and segments whose buffers are much larger
// than their payload can fill the receive buffer, and close the window, below it: the reader
// then sleeps until the step's limit. A kernel that carries the later wake-up as a backport
// cannot be told from its release, so only the mainline release that brought it is trusted.
std::size_t WakeLimit(std::string_view release);

// WakeLimit of the running kernel, asked once.
std::size_t RunningWakeLimit();

// Sets the receive low-water mark of `socket` to what `missing` allows, at most `limit` (a
// WakeLimit), where it differs from `wake_bytes`; advice only: where it cannot be set the reader
// is woken as before.
void WakeAfter(asio::ip::tcp::socket& socket, std::size_t missing, std::size_t limit,
               int& wake_bytes);

// Reads the rest of a package from `stream` through the reception's buffer, `missing` bytes,
// handing each piece to `sink` and telling `watch` what arrives, then calls
// handler(error_code). A read error or the sink's refusal ends it with that error. When a bound
// ends the read, more may have reached a plain socket and still wait there below its low-water
// mark, unread.
template <typename Stream, typename Handler>
void AsyncFeedRest(Stream& stream, PackageSink& sink, ReadWatch& watch,
                   std::unique_ptr<Reception> reception, Handler handler) {
  // Only a plain socket: a TLS layer may hold bytes that the socket no longer counts as missing.
  constexpr bool kPlainSocket = std::is_same_v<Stream, asio::ip::tcp::socket>;
  if (reception->missing == 0) {
    if constexpr (kPlainSocket) WakeAfter(stream, 1, 1, reception->wake_bytes);
    reception.reset();
    handler(std::error_code());
    return;
  }
  const std::size_t step =
      static_cast<std::size_t>(std::min<std::uint64_t>(kReceiveBufferSize, reception->missing));
  if constexpr (kPlainSocket) WakeAfter(stream, step, RunningWakeLimit(), reception->wake_bytes);
  char* const data = reception->buffer.get();
  stream.async_read_some(
      asio::buffer(data, step),
      [&stream, &sink, &watch, reception = std::move(reception),
       handler = std::move(handler)](const std::error_code& ec, std::size_t n) mutable {
        watch.Arrived(n, ReadWatch::Clock::now());
        reception->missing -= n;
        std::error_code refused;
        if (n > 0) sink.Take(reception->buffer.get(), n, refused);
        if (refused || ec) {
          reception.reset();
          handler(refused ? refused : ec);
          return;
        }
        AsyncFeedRest(stream, sink, watch, std::move(reception), std::move(handler));
      });
}

// Hands the `have` bytes of the package already at hand (its header and what came with it) to
// `sink`, then reads the rest of its `total` bytes as AsyncFeedRest does.
template <typename Stream, typename Handler>
void AsyncFeed(Stream& stream, PackageSink& sink, std::string_view have, std::uint64_t total,
               ReadWatch& watch, Handler handler) {
  auto reception = std::make_unique<Reception>();
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(have.size(), total));
  std::error_code refused;
  sink.Take(have.data(), taken, refused);
  if (refused) {
    handler(refused);
    return;
  }
  reception->missing = total - taken;
  AsyncFeedRest(stream, sink, watch, std::move(reception), std::move(handler));
}

}  // namespace update::receive
