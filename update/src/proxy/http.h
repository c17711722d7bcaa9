// HTTP CONNECT handshake: opens a tunnel to a server through an HTTP proxy. Its steps: http.cpp.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

#include <asio/ip/tcp.hpp>

#include "attributes.h"
#include "proxy/expiry.h"

namespace update::proxy::http {

// Starts the handshake: resolves the proxy, connects, sends CONNECT for host:port, answers the
// proxy's requests for authentication (auth.h) and checks the reply. Returns at once; error holds the outcome once the
// I/O context has run out of work.
void Start(asio::ip::tcp::socket& socket, const Attributes::Proxy& proxy, const std::string& host,
           const std::string& port, Expiry& expiry, std::error_code& error);

namespace error {

enum class Code { ok = 0, bad_status = 1, auth_failed = 2 };

// The "http" category.
const std::error_category& http_category();

std::error_code make_error_code(Code value);

}  // namespace error

}  // namespace update::proxy::http

template <>
struct std::is_error_code_enum<update::proxy::http::error::Code> : std::true_type {};
