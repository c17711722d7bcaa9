// Connects a socket to one of a host's resolved addresses the way RFC 8305 ("Happy Eyeballs")
// does: the addresses interleaved by family, IPv6 first; each attempt on a socket of its own,
// the next started when the one before has not connected within kAttemptDelay, or at once when
// it fails; the first to connect wins and the others are closed. One limit bounds the whole, so
// an address family that is broken on the path (an IPv6 route into a black hole) costs a quarter
// of a second, not the limit. The connection state (`Core`) is handed in and handed on to the
// final step of whoever started the connect.
#pragma once

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "endpoint.h"
#include "proxy/expiry.h"
#include "task.h"
#include "vlkc_log.h"

namespace update::proxy {

// How long an attempt has before the next address is tried beside it (RFC 8305's recommended
// Connection Attempt Delay).
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// How many of a name's addresses are tried, in the order below; the rest are skipped, with a
// line that says how many. A name with a thousand addresses that all refuse would otherwise cost
// a thousand attempts and a line for each.
inline constexpr std::size_t kMaxAddresses = 16;

namespace internal {

// The resolver's addresses, alternating between the families and starting with IPv6; within a
// family in the resolver's order.
inline std::vector<asio::ip::tcp::endpoint> Interleaved(
    const asio::ip::tcp::resolver::results_type& results) {
  std::vector<asio::ip::tcp::endpoint> v6;
  std::vector<asio::ip::tcp::endpoint> v4;
  for (const auto& entry : results) {
    (entry.endpoint().address().is_v6() ? v6 : v4).push_back(entry.endpoint());
  }
  std::vector<asio::ip::tcp::endpoint> order;
  order.reserve(v6.size() + v4.size());
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) order.push_back(v6[i]);
    if (i < v4.size()) order.push_back(v4[i]);
  }
  return order;
}

// The addresses to try: the first kMaxAddresses of the interleaved order.
inline std::vector<asio::ip::tcp::endpoint> Bounded(
    const asio::ip::tcp::resolver::results_type& results) {
  std::vector<asio::ip::tcp::endpoint> order = Interleaved(results);
  if (order.size() > kMaxAddresses) {
    VLKC_LOG(VLKC_LOG_WARNING, "%s has %zu addresses: the first %zu are tried, %zu skipped",
             endpoint::HostText(results.begin()->host_name()).c_str(), order.size(),
             kMaxAddresses, order.size() - kMaxAddresses);
    order.resize(kMaxAddresses);
  }
  return order;
}

// The state of one connect, and its steps. Several operations are pending at once (each
// attempt's connect, the delay before the next attempt, the limit), so all their handlers share
// the state (chain.h); `ended` tells the handlers that come after the outcome to do nothing.
template <typename Core, typename Final>
struct TimedConnectState {
  using Pointer = std::shared_ptr<TimedConnectState>;

  TimedConnectState(asio::ip::tcp::socket& s, std::unique_ptr<Core> c,
                    std::vector<asio::ip::tcp::endpoint> a, Expiry* e, bool log, Final f)
      : socket(s), core(std::move(c)), addresses(std::move(a)), expiry(e),
        log_attempts(log), limit_timer(s.get_executor()), delay_timer(s.get_executor()),
        final_step(std::move(f)) {}

  ~TimedConnectState() {
    if (expiry != nullptr) expiry->WatchConnect(nullptr);
  }

  TimedConnectState(const TimedConnectState&) = delete;
  TimedConnectState& operator=(const TimedConnectState&) = delete;

  static void StartNext(Pointer state);
  static void Attempted(Pointer state, std::size_t index, std::error_code ec);
  static void Failed(Pointer state, std::size_t index, const std::error_code& ec);
  static void Win(Pointer state, std::size_t index);
  void Expire();
  void Finish(const std::error_code& ec, const asio::ip::tcp::endpoint& endpoint);

  asio::ip::tcp::socket& socket;
  std::unique_ptr<Core> core;
  std::vector<asio::ip::tcp::endpoint> addresses;
  Expiry* expiry;
  bool log_attempts;
  // One socket per attempt started, in the order of `addresses` (a deque, so that a socket
  // stays where it is while later ones are added).
  std::deque<asio::ip::tcp::socket> attempts;
  std::size_t pending = 0;  // attempts whose connect has not completed
  asio::steady_timer limit_timer;
  asio::steady_timer delay_timer;
  // Counts the delays armed: a delay that was already queued when it was re-armed or cancelled
  // carries an older number and starts nothing.
  std::uint64_t delay = 0;
  bool expired = false;  // the limit has passed: nothing more is started
  bool ended = false;    // the final step has run
  std::error_code last_error = asio::error::host_not_found;
  asio::ip::tcp::endpoint last_endpoint;
  Final final_step;
};

}  // namespace internal

// Connects `socket` to one of `results` as described at the top, within `limit` (none when it
// is nanoseconds::max()) and, when `expiry` is given, until that passes; then hands `core` to
// final_step(core, error, endpoint) with the outcome and the address that connected (or failed
// last). A socket left open by an earlier connection is closed first. Each failed address gets
// a log line when `log_attempts`.
template <typename Core, typename Final>
void TimedConnect(asio::ip::tcp::socket& socket, std::unique_ptr<Core> core,
                  const asio::ip::tcp::resolver::results_type& results,
                  std::chrono::nanoseconds limit, Expiry* expiry, bool log_attempts,
                  Final final_step) {
  using State = internal::TimedConnectState<Core, Final>;
  std::error_code ignored;
  socket.close(ignored);
  auto state = std::make_shared<State>(socket, std::move(core), internal::Bounded(results),
                                       expiry, log_attempts, std::move(final_step));
  if (state->addresses.empty()) {
    state->Finish(asio::error::host_not_found, asio::ip::tcp::endpoint());
    return;
  }
  if (expiry != nullptr) {
    State* raw = state.get();
    expiry->WatchConnect([raw] { raw->Expire(); });
  }
  if (limit != std::chrono::nanoseconds::max()) {
    state->limit_timer.expires_at(task::Deadline(limit));
    state->limit_timer.async_wait([state](const std::error_code& ec) {
      if (!ec) state->Expire();
    });
  }
  State::StartNext(std::move(state));
}

namespace internal {

template <typename Core, typename Final>
void TimedConnectState<Core, Final>::StartNext(Pointer state) {
  if (state->ended || state->expired) return;
  const std::size_t index = state->attempts.size();
  if (index >= state->addresses.size()) return;
  const asio::ip::tcp::endpoint& address = state->addresses[index];
  asio::ip::tcp::socket& attempt = state->attempts.emplace_back(state->socket.get_executor());
  std::error_code ec;
  attempt.open(address.protocol(), ec);
  if (ec) {
    Failed(std::move(state), index, ec);
    return;
  }
  ++state->pending;
  attempt.async_connect(address, [state, index](const std::error_code& result) {
    Attempted(state, index, result);
  });
  if (index + 1 < state->addresses.size()) {
    const std::uint64_t delay = ++state->delay;
    state->delay_timer.expires_after(kAttemptDelay);
    state->delay_timer.async_wait([state, delay](const std::error_code& waited) {
      if (!waited && delay == state->delay) StartNext(state);
    });
  }
}

template <typename Core, typename Final>
void TimedConnectState<Core, Final>::Attempted(Pointer state, std::size_t index,
                                               std::error_code ec) {
  --state->pending;
  if (state->ended) return;  // a loser closed after the winner
  // A connect that completed just as the limit closed its socket does not count.
  if (!ec && state->expired) ec = asio::error::operation_aborted;
  if (ec) {
    Failed(std::move(state), index, ec);
  } else {
    Win(std::move(state), index);
  }
}

// The attempt's socket is closed at once, so that failed attempts hold no descriptors; the next
// address is tried at once; once none is left, the last attempt to end ends the connect.
template <typename Core, typename Final>
void TimedConnectState<Core, Final>::Failed(Pointer state, std::size_t index,
                                            const std::error_code& ec) {
  std::error_code ignored;
  state->attempts[index].close(ignored);
  const asio::ip::tcp::endpoint& address = state->addresses[index];
  if (state->log_attempts) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to connect to address (%s:%d): %s",
             endpoint::HostText(address.address().to_string()).c_str(),
             static_cast<int>(address.port()), ec.message().c_str());
  }
  state->last_error = ec;
  state->last_endpoint = address;
  ++state->delay;  // the delay of the attempt that failed no longer applies
  state->delay_timer.cancel();
  StartNext(state);
  if (state->pending == 0 && !state->ended) state->Finish(ec, address);
}

template <typename Core, typename Final>
void TimedConnectState<Core, Final>::Win(Pointer state, std::size_t index) {
  state->socket = std::move(state->attempts[index]);
  std::error_code ignored;
  for (auto& attempt : state->attempts) attempt.close(ignored);
  state->Finish(std::error_code(), state->addresses[index]);
}

// The limit has passed: every attempt still pending is closed and ends as a failure.
template <typename Core, typename Final>
void TimedConnectState<Core, Final>::Expire() {
  if (ended || expired) return;
  expired = true;
  ++delay;
  delay_timer.cancel();
  std::error_code ignored;
  for (auto& attempt : attempts) attempt.close(ignored);
  if (pending == 0) Finish(asio::error::operation_aborted, last_endpoint);
}

template <typename Core, typename Final>
void TimedConnectState<Core, Final>::Finish(const std::error_code& ec,
                                            const asio::ip::tcp::endpoint& endpoint) {
  ended = true;
  ++delay;
  delay_timer.cancel();
  limit_timer.cancel();
  if (expiry != nullptr) {
    expiry->WatchConnect(nullptr);
    expiry = nullptr;
  }
  final_step(std::move(core), ec, endpoint);
}

}  // namespace internal

}  // namespace update::proxy
