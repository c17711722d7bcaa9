// Connects a socket to a list of resolved addresses, one after another, each attempt bounded
// by its own steady timer. The connection state (`Core`) is handed in and handed on to the
// final step of whoever started the timed connect.
#pragma once

#include "task.h"
#include "vlkc_log.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

namespace update::proxy {

namespace internal {

template <typename Core>
using FinalStep = void (*)(std::unique_ptr<Core> core, const std::error_code& ec,
                           const asio::ip::tcp::endpoint& endpoint);

// The state of one timed connect, and its steps in the order they run. Each attempt has two
// operations pending at once, the connect and the timer that bounds it, so both handlers hold
// the state (downloader.h).
template <typename Core>
struct TimedConnectState {
  using Pointer = std::shared_ptr<TimedConnectState>;

  TimedConnectState(asio::ip::tcp::socket& s, std::unique_ptr<Core> c,
                    asio::ip::tcp::resolver::results_type r, std::int64_t limit, FinalStep<Core> f)
      : socket(s), core(std::move(c)), results(std::move(r)), time_limit(limit),
        timer(s.get_executor()), final_step(f) {}

  static void StartAttempt(Pointer state);
  static void Expired(Pointer state, std::uint64_t attempt, const std::error_code& ec);
  static void CompleteAttempt(Pointer state, const std::error_code& ec);

  asio::ip::tcp::endpoint Current() const {
    auto it = results.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    return it->endpoint();
  }

  asio::ip::tcp::socket& socket;
  std::unique_ptr<Core> core;
  asio::ip::tcp::resolver::results_type results;
  std::size_t index = 0;
  std::int64_t time_limit;
  asio::steady_timer timer;
  bool wait_pending = false;
  // Counts the attempts. A timer expiry that was already queued when its attempt completed
  // carries an older number (or finds no wait pending) and so never closes a socket that has
  // just connected or belongs to the next attempt.
  std::uint64_t attempt = 0;
  FinalStep<Core> final_step;
};

}  // namespace internal

// Tries each address of `results` in order on `socket`, each within `time_limit` seconds, then
// hands `core` to `final_step` with the outcome and the address last tried. `results` must not
// be empty.
template <typename Core>
void TimedConnect(asio::ip::tcp::socket& socket, std::unique_ptr<Core> core,
                  asio::ip::tcp::resolver::results_type results, std::int64_t time_limit,
                  internal::FinalStep<Core> final_step) {
  using State = internal::TimedConnectState<Core>;
  State::StartAttempt(std::make_shared<State>(socket, std::move(core), std::move(results),
                                              time_limit, final_step));
}

namespace internal {

// Arms the timer, then connects afresh: a socket left open by the attempt before is closed.
template <typename Core>
void TimedConnectState<Core>::StartAttempt(Pointer state) {
  if (state->wait_pending) state->timer.cancel();
  const std::uint64_t attempt = ++state->attempt;
  state->timer.expires_at(task::Deadline(task::StepLimit(state->time_limit)));
  state->wait_pending = true;
  state->timer.async_wait(
      [state, attempt](const std::error_code& ec) { Expired(state, attempt, ec); });

  std::error_code ec;
  state->socket.close(ec);
  ec.clear();
  const asio::ip::tcp::endpoint endpoint = state->Current();
  state->socket.open(endpoint.protocol(), ec);
  if (ec) {
    CompleteAttempt(std::move(state), ec);
    return;
  }
  asio::ip::tcp::socket& socket = state->socket;
  socket.async_connect(endpoint, [state = std::move(state)](const std::error_code& result) mutable {
    CompleteAttempt(std::move(state), result);
  });
}

// The limit of the current attempt has passed: closing the socket ends its connect.
template <typename Core>
void TimedConnectState<Core>::Expired(Pointer state, std::uint64_t attempt,
                                      const std::error_code& ec) {
  if (attempt != state->attempt || !state->wait_pending) return;
  state->wait_pending = false;
  if (ec) return;  // cancelled
  std::error_code ignored;
  state->socket.close(ignored);
}

template <typename Core>
void TimedConnectState<Core>::CompleteAttempt(Pointer state, const std::error_code& ec) {
  if (state->wait_pending) {
    state->timer.cancel();
    state->wait_pending = false;
  }
  const asio::ip::tcp::endpoint endpoint = state->Current();
  if (!ec) {
    state->final_step(std::move(state->core), ec, endpoint);
    return;
  }
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to connect to address (%s:%d): %s",
           endpoint.address().to_string().c_str(), static_cast<int>(endpoint.port()),
           ec.message().c_str());
  if (++state->index < state->results.size()) {
    StartAttempt(std::move(state));
    return;
  }
  state->final_step(std::move(state->core), ec, endpoint);
}

}  // namespace internal

}  // namespace update::proxy
