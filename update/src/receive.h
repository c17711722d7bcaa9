// How a response is received: into room reserved once and populated just ahead of the bytes
// (page_populator.h), advised into large pages, through one buffer that stays in the processor's
// cache, with a plain socket's reader woken only for many bytes at a time (the receive low-water
// mark). The transports (legacy_downloader.h, tls_downloader.h) read each response through
// AsyncReadUntilSize; the protocol's own large results (kzo/object.cpp) take the same large-page
// advice.
#pragma once

#include "page_populator.h"
#include "read_limits.h"
#include "reserve.h"

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace update::receive {

// Asks for large pages over [data, data + size) where whole ones fit: receiving into fresh
// memory costs mostly page faults, and one fault then maps 2 MiB instead of 4 KiB. Pages are
// still only touched as bytes arrive, so resident memory stays within one large page of them.
void AdviseLargePages(char* data, std::size_t size);

// Size of the buffer that a response is received through. Fresh pages are written once, by a
// copy out of this buffer, which stays in the processor's cache: reading straight into the
// string would need it resized first, and that zero fill costs as much as the transfer.
inline constexpr std::size_t kReceiveBufferSize = 1024 * 1024;

// What one reception owns while it runs: the buffer it receives through, and the populator of
// the room it fills (started only when that room was reserved whole, so that it cannot move).
struct Reception {
  std::unique_ptr<char[]> buffer{new char[kReceiveBufferSize]};
  std::size_t room_start = 0;  // where in the string the room begins
  internal::PagePopulator populator;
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

// Reads from `stream` through the reception's buffer, appending to `out` until it holds `end`
// bytes and telling `watch` what arrives, then calls handler(error_code). On an error `out`
// holds what the reader took off the stream; more may have reached a plain socket and still
// wait there below its low-water mark, unread, when a bound ends the read. The reception ends
// (its populator stopped) before the handler is called.
template <typename Stream, typename Handler>
void AsyncAppendUntil(Stream& stream, std::string& out, std::size_t end, ReadWatch& watch,
                      std::unique_ptr<Reception> reception, Handler handler) {
  // Only a plain socket: a TLS layer may hold bytes that the socket no longer counts as missing.
  constexpr bool kPlainSocket = std::is_same_v<Stream, asio::ip::tcp::socket>;
  if (out.size() >= end) {
    if constexpr (kPlainSocket) WakeAfter(stream, 1, 1, reception->wake_bytes);
    reception.reset();
    handler(std::error_code());
    return;
  }
  if constexpr (kPlainSocket) {
    WakeAfter(stream, end - out.size(), RunningWakeLimit(), reception->wake_bytes);
  }
  char* const data = reception->buffer.get();
  stream.async_read_some(
      asio::buffer(data, std::min(kReceiveBufferSize, end - out.size())),
      [&stream, &out, end, &watch, reception = std::move(reception),
       handler = std::move(handler)](const std::error_code& ec, std::size_t n) mutable {
        out.append(reception->buffer.get(), n);
        watch.Arrived(n, ReadWatch::Clock::now());
        if (ec) {
          reception.reset();
          handler(ec);
          return;
        }
        reception->populator.Arrived(out.size() - reception->room_start);
        AsyncAppendUntil(stream, out, end, watch, std::move(reception), std::move(handler));
      });
}

// Reads from `stream`, appending to `out` until it holds `end` bytes and telling `watch` what
// arrives, then calls handler(error_code). Room for `end` bytes is reserved first, so that no
// byte is copied again as the string grows; that room is address space only: pages are
// populated just ahead of the bytes as they arrive, so resident memory follows what has
// arrived, never the announced size. When the room cannot be had the string grows as it goes
// instead.
template <typename Stream, typename Handler>
void AsyncReadUntilSize(Stream& stream, std::string& out, std::size_t end, ReadWatch& watch,
                        Handler handler) {
  auto reception = std::make_unique<Reception>();
  if (TryReserve(out, end)) {
    char* const room = &out[0] + out.size();
    AdviseLargePages(room, out.capacity() - out.size());
    reception->room_start = out.size();
    reception->populator.Start(room, end - out.size());
  }
  AsyncAppendUntil(stream, out, end, watch, std::move(reception), std::move(handler));
}

}  // namespace update::receive
