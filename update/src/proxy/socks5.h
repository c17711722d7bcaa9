// SOCKS5 handshake: opens a tunnel to a server through a SOCKS5 proxy (CONNECT command), with
// user name/password authentication when the proxy asks for it. Its steps: socks5.cpp.
//
// The server's host goes to the proxy as a domain name, so the proxy resolves it; an IPv6 address
// goes as one (address type 4), since the text form would be no name to resolve.
#pragma once

#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "attributes.h"
#include "proxy/expiry.h"
#include "proxy/handshake_error.h"

namespace update::proxy::socks5 {

// Starts the handshake: resolves the proxy, connects, negotiates the method (authenticating
// with the proxy's credential when asked) and requests the tunnel to host:port. Returns at
// once; error holds the outcome once the I/O context has run out of work.
void Start(asio::ip::tcp::socket& socket, const Attributes::Proxy& proxy, const std::string& host,
           const std::string& port, Expiry& expiry, std::error_code& error);

}  // namespace update::proxy::socks5
