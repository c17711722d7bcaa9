// The direct connection's state and steps.
#include "proxy/none.h"

#include "endpoint.h"
#include "proxy/bounded_call.h"
#include "proxy/chain.h"
#include "proxy/timed_connect.h"
#include "task.h"
#include "vlkc_log.h"

#include <asio/error.hpp>

#include <algorithm>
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
        numeric(t.address.has_value()),
        flags(numeric ? asio::ip::resolver_base::numeric_service |
                            asio::ip::resolver_base::numeric_host
                      : asio::ip::resolver_base::numeric_service),
        socket(s), error(e), resolver(io), deadline(task::Deadline(limit)) {}

  static void Resolve(Pointer core);
  static void Resolved(Pointer core, const std::error_code& ec, const Results& results);
  static void Final(Pointer core, const std::error_code& ec,
                    const asio::ip::tcp::endpoint& connected);

  std::string host;
  std::string port;
  bool numeric;
  asio::ip::resolver_base::flags flags;
  asio::ip::tcp::socket& socket;
  std::error_code& error;
  asio::ip::tcp::resolver resolver;
  Deadline deadline;  // for the lookup and every connection attempt together
};

// A lookup as its own thread sees it (bounded_call.h): the name, and what the resolver answered.
struct Lookup {
  std::string host;
  std::string port;
  asio::ip::resolver_base::flags flags;
  asio::ip::tcp::resolver::results_type results;
  std::error_code error;
};

// The system's resolver asked on the lookup's thread, with an I/O context of its own: a
// resolution that is given up leaves nothing pending in the caller's.
void LookUp(Lookup& lookup) {
  asio::io_context own;
  asio::ip::tcp::resolver resolver(own);
  lookup.results = resolver.resolve(lookup.host, lookup.port, lookup.flags, lookup.error);
}

}  // namespace

void Start(asio::io_context& io, asio::ip::tcp::socket& socket, const endpoint::Target& target,
           std::error_code& error, std::int64_t time_limit) {
  Start(io, socket, target, error, task::StepLimit(time_limit));
}

void Start(asio::io_context& io, asio::ip::tcp::socket& socket, const endpoint::Target& target,
           std::error_code& error, std::chrono::nanoseconds time_limit) {
  Core::Resolve(std::make_unique<Core>(io, socket, target, error, time_limit));
}

namespace {

// An address is converted at once; a name is looked up on a thread of its own, waited for until
// the deadline: the resolver's lookup cannot be ended, and one that a silent name server holds
// would otherwise hold the attempt past its limit.
void Core::Resolve(Pointer core) {
  std::error_code ec;
  if (core->numeric) {
    const Results results = core->resolver.resolve(core->host, core->port, core->flags, ec);
    Resolved(std::move(core), ec, results);
    return;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->host = core->host;
  lookup->port = core->port;
  lookup->flags = core->flags;
  switch (CallBefore(core->deadline, lookup, &LookUp, ec)) {
    case CallEnd::kDone:
      if (!ec) ec = lookup->error;
      Resolved(std::move(core), ec, lookup->results);
      return;
    case CallEnd::kGivenUp:
    case CallEnd::kNotStarted:
      if (ec) break;
      VLKC_LOG(VLKC_LOG_ERROR,
               "Failed to resolve target host: the name lookup of %s got no answer within the "
               "attempt's time",
               core->host.c_str());
      core->error = asio::error::timed_out;
      return;
  }
  Resolved(std::move(core), ec, Results());
}

// A resolution with no address ends here too: there is nothing to try. The connect has what is
// left of the limit.
void Core::Resolved(Pointer core, const std::error_code& ec, const Results& results) {
  const std::error_code resolved = !ec && results.empty() ? asio::error::host_not_found : ec;
  if (Failed(*core, resolved, "Failed to resolve target host: %s")) return;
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
