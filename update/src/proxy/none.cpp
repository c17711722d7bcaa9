// The direct connection's state and steps.
#include "proxy/none.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "endpoint.h"
#include "proxy/bounded_call.h"
#include "proxy/chain.h"
#include "proxy/lookup.h"
#include "proxy/timed_connect.h"
#include "task.h"
#include "vlkc_log.h"

namespace update::proxy::none {

namespace {

// The state of one direct connection, and its steps in the order they run; the timed connect
// holds it between the two.
struct Core : proxy::internal::Chain {
  using Pointer = std::unique_ptr<Core>;

  // An address goes to the resolver as a number, which it only turns into the socket address,
  // never into a lookup; so does the port, which was read as a number.
  Core(asio::ip::tcp::socket& s, const endpoint::Target& t, std::error_code& e,
       std::chrono::nanoseconds limit)
      : host(t.address ? t.address->to_string() : t.host), port(t.port),
        flags(t.address ? asio::ip::resolver_base::numeric_service |
                              asio::ip::resolver_base::numeric_host
                        : asio::ip::resolver_base::numeric_service),
        socket(s), error(e), deadline(task::Deadline(limit)) {}

  static void Resolve(Pointer core);
  static void Final(Pointer core, const std::error_code& ec,
                    const asio::ip::tcp::endpoint& connected);

  std::string host;
  std::string port;
  asio::ip::resolver_base::flags flags;
  asio::ip::tcp::socket& socket;
  std::error_code& error;
  Deadline deadline;  // for the lookup and every connection attempt together
};

}  // namespace

void Start(asio::io_context& io, asio::ip::tcp::socket& socket, const endpoint::Target& target,
           std::error_code& error, std::int64_t time_limit) {
  Start(io, socket, target, error, task::StepLimit(time_limit));
}

void Start(asio::io_context&, asio::ip::tcp::socket& socket, const endpoint::Target& target,
           std::error_code& error, std::chrono::nanoseconds time_limit) {
  Core::Resolve(std::make_unique<Core>(socket, target, error, time_limit));
}

namespace {

// The name is looked up within the limit (lookup.h); a resolution with no address ends here too:
// there is nothing to try. The connect has what is left of the limit.
void Core::Resolve(Pointer core) {
  std::error_code ec;
  const Addresses results =
      LookUp("target", core->host, core->port, core->flags, core->deadline, ec);
  if (ec) {
    core->error = ec;
    return;
  }
  asio::ip::tcp::socket& socket = core->socket;
  std::chrono::nanoseconds limit = std::chrono::nanoseconds::max();
  if (core->deadline != kNoDeadline) {
    limit = std::max(std::chrono::nanoseconds::zero(),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(
                         core->deadline - std::chrono::steady_clock::now()));
  }
  TimedConnect(socket, std::move(core), results, limit, nullptr, true, &Final);
}

void Core::Final(Pointer core, const std::error_code& ec,
                 const asio::ip::tcp::endpoint& connected) {
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to connect to target: %s", ec.message().c_str());
  } else {
    VLKC_LOG(VLKC_LOG_INFO, "Connected to %s:%d",
             endpoint::HostText(connected.address().to_string()).c_str(),
             static_cast<int>(connected.port()));
  }
  core->error = ec;
}

}  // namespace

}  // namespace update::proxy::none
