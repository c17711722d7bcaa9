// SOCKS4 handshake: opens a tunnel to a server through a SOCKS4 proxy (CONNECT command). Its
// steps: socks4.cpp.
//
// The server's name is resolved here, on the client, and the proxy is sent an IPv4 address and
// an empty user ID. The protocol has room for no other address: a server with IPv6 addresses
// only (or named by one) cannot be reached through it, and the log says so.
#pragma once

#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "attributes.h"
#include "proxy/expiry.h"
#include "proxy/handshake_error.h"

namespace update::proxy::socks4 {

// Starts the handshake: resolves host:port locally, then the proxy, connects and asks for the
// tunnel. The proxy's user name and password are not sent. Returns at once; error holds the
// outcome once the I/O context has run out of work.
void Start(asio::ip::tcp::socket& socket, const Attributes::Proxy& proxy, const std::string& host,
           const std::string& port, Expiry& expiry, std::error_code& error);

}  // namespace update::proxy::socks4
