// A host's name looked up by the system's resolver, waited for no longer than the attempt's
// deadline: the direct connection's lookup of the server, a proxied attempt's lookup of the proxy
// (and, for SOCKS4, of the server).
//
// The resolver's lookup (getaddrinfo) cannot be ended, and no cancel reaches it: a name server
// that never answers holds it for the resolver's own time-outs, each of its name servers in turn
// and each try again (up to 30 s a try in resolv.conf), minutes in all. So the lookup runs on a
// thread of its own with an I/O context of its own (bounded_call.h) and is given up at the
// deadline; the thread ends whenever the resolver returns, and nothing is left pending in the
// caller's I/O context. The caller waits here: the chain it belongs to has nothing else in
// flight while it looks a name up.
#pragma once

#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "proxy/bounded_call.h"

namespace update::proxy {

using Addresses = asio::ip::tcp::resolver::results_type;

// The addresses of `host` and `port` (`flags` as the resolver takes them), waited for until
// `deadline` at most; an address (numeric_host, or a host written as one) is only converted, at
// once. A failure ends with one line, logged at level 3 as the caller's (`file`, `function`,
// `line`), which names whose host it was (`role`: "proxy", "target"), and the error in `error`:
// - no answer by the deadline: "Failed to resolve ROLE host: the name lookup of HOST got no
//   answer within the attempt's time", asio::error::timed_out;
// - the resolver's error, or an answer without an address (asio::error::host_not_found):
//   "Failed to resolve ROLE host: " and its message.
Addresses LookUp(const char* role, const std::string& host, const std::string& port,
                 asio::ip::resolver_base::flags flags, Deadline deadline, std::error_code& error,
                 const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                 int line = __builtin_LINE());

}  // namespace update::proxy
