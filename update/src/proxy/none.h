// The direct connection: resolves the server's host for IPv6 and IPv4 addresses and connects to
// one of them (timed_connect.h), the name lookup and all attempts within one limit. A lookup
// still under way at the limit is given up (its thread ends on its own, lookup.h); the caller
// runs the I/O context until no work is left. Its steps: none.cpp.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <system_error>

#include "endpoint.h"

namespace update::proxy::none {

// Starts the direct connection of `socket` to the target (endpoint::Read); an address is
// connected to as it was read, a name resolved (waited for here, up to the limit). `error`
// (cleared by the caller) holds the result once `io` has run out of work.
void Start(asio::io_context& io, asio::ip::tcp::socket& socket, const endpoint::Target& target,
           std::error_code& error, std::chrono::nanoseconds time_limit);
// The same, with the limit in seconds.
void Start(asio::io_context& io, asio::ip::tcp::socket& socket, const endpoint::Target& target,
           std::error_code& error, std::int64_t time_limit);

}  // namespace update::proxy::none
