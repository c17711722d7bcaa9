// HTTP CONNECT handshake: opens a tunnel to a server through an HTTP proxy. Its steps: http.cpp.
#pragma once

#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "attributes.h"
#include "proxy/expiry.h"
#include "proxy/handshake_error.h"

namespace update::proxy::http {

// Starts the handshake: resolves the proxy, connects, sends CONNECT for host:port, answers the
// proxy's requests for authentication (auth.h) and checks the reply. Returns at once; error holds the outcome once the
// I/O context has run out of work.
void Start(asio::ip::tcp::socket& socket, const Attributes::Proxy& proxy, const std::string& host,
           const std::string& port, Expiry& expiry, std::error_code& error);

}  // namespace update::proxy::http
