// The direct connection's state and steps.
#include "proxy/none.h"

#include "endpoint.h"
#include "proxy/chain.h"
#include "proxy/timed_connect.h"
#include "task.h"
#include "vlkc_log.h"

#include <asio/error.hpp>

#include <memory>
#include <string>
#include <utility>

namespace update::proxy::none {

namespace {

// The state of one direct connection, and its steps in the order they run; the timed connect
// holds it between the two.
struct Core : proxy::internal::Chain {
  using Pointer = std::unique_ptr<Core>;

  // An address goes to the resolver as a number, which it only turns into the socket address,
  // never into a lookup; so does the port, which was read as a number.
  Core(asio::io_context& io, asio::ip::tcp::socket& s, const endpoint::Target& t,
       std::error_code& e, std::chrono::nanoseconds limit)
      : host(t.address ? t.address->to_string() : t.host), port(t.port),
        flags(t.address ? asio::ip::resolver_base::numeric_service |
                              asio::ip::resolver_base::numeric_host
                        : asio::ip::resolver_base::numeric_service),
        socket(s), error(e), resolver(io), time_limit(limit) {}

  static void Resolved(Pointer core, const std::error_code& ec, const Results& results);
  static void Final(Pointer core, const std::error_code& ec,
                    const asio::ip::tcp::endpoint& connected);

  std::string host;
  std::string port;
  asio::ip::resolver_base::flags flags;
  asio::ip::tcp::socket& socket;
  std::error_code& error;
  asio::ip::tcp::resolver resolver;
  std::chrono::nanoseconds time_limit;  // for every connection attempt together
};

}  // namespace

void Start(asio::io_context& io, asio::ip::tcp::socket& socket, const endpoint::Target& target,
           std::error_code& error, std::int64_t time_limit) {
  Start(io, socket, target, error, task::StepLimit(time_limit));
}

void Start(asio::io_context& io, asio::ip::tcp::socket& socket, const endpoint::Target& target,
           std::error_code& error, std::chrono::nanoseconds time_limit) {
  auto core = std::make_unique<Core>(io, socket, target, error, time_limit);
  Core& c = *core;
  c.resolver.async_resolve(c.host, c.port, c.flags,
                           Core::Next(std::move(core), &Core::Resolved));
}

namespace {

// A resolution with no address ends here too: there is nothing to try.
void Core::Resolved(Pointer core, const std::error_code& ec, const Results& results) {
  const std::error_code resolved = !ec && results.empty() ? asio::error::host_not_found : ec;
  if (Failed(*core, resolved, "Failed to resolve target host: %s")) return;
  asio::ip::tcp::socket& socket = core->socket;
  const std::chrono::nanoseconds limit = core->time_limit;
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
