// The read of a response package's body in stages: first the head that a PackageGate asks for,
// judged as soon as it is in; the rest only when the gate let it pass (downloader.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

#include "downloader.h"
#include "kzo/object.h"
#include "read_limits.h"
#include "receive.h"

namespace update::receive {

// Reads from `stream` into `out` until it holds `end` bytes, as AsyncReadUntilSize does; the
// package starts at `start` in `out`, its header already in. With a gate, the read stops at the
// head the gate names and goes on only when the gate passes it; its error ends the read.
template <typename Stream, typename Handler>
void AsyncReadGatedBody(Stream& stream, std::string& out, std::size_t start, std::size_t end,
                        ReadWatch& watch, PackageGate* gate, Handler handler) {
  if (gate == nullptr) {
    AsyncReadUntilSize(stream, out, end, watch, std::move(handler));
    return;
  }
  const std::size_t first = std::min(end, start + kPackageHeaderSize + kzo::Object::kHeaderSize);
  AsyncReadUntilSize(
      stream, out, first, watch,
      [&stream, &out, start, first, end, &watch, gate, handler](const std::error_code& ec) mutable {
        if (ec) return handler(ec);
        std::error_code judged;
        const std::size_t have = std::min(out.size(), first) - start;
        const std::size_t head = gate->HeadLength(out.data() + start, have, judged);
        if (!judged && start + head > end) judged = std::make_error_code(std::errc::bad_message);
        if (judged) return handler(judged);
        // More than the head may be in already: a plain-HTTP header read takes what comes.
        AsyncReadUntilSize(
            stream, out, start + head, watch,
            [&stream, &out, start, head, end, &watch, gate,
             handler](const std::error_code& ec) mutable {
              if (ec) return handler(ec);
              std::error_code judged;
              gate->JudgeHead(out.data() + start, head, judged);
              if (judged) return handler(judged);
              AsyncReadUntilSize(stream, out, end, watch, std::move(handler));
            });
      });
}

}  // namespace update::receive
