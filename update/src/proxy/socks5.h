// SOCKS5 handshake: opens a tunnel to a server through a SOCKS5 proxy (CONNECT command), with
// user name/password authentication when the proxy asks for it. Its steps: socks5.cpp.
//
// The server's host goes to the proxy as a domain name, so the proxy resolves it; an IPv6 address
// goes as one (address type 4), since the text form would be no name to resolve.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

#include <asio/ip/tcp.hpp>

#include "attributes.h"
#include "proxy/expiry.h"

namespace update::proxy::socks5 {

// Starts the handshake: resolves the proxy, connects, negotiates the method (authenticating
// with the proxy's credential when asked) and requests the tunnel to host:port. Returns at
// once; error holds the outcome once the I/O context has run out of work.
void Start(asio::ip::tcp::socket& socket, const Attributes::Proxy& proxy, const std::string& host,
           const std::string& port, Expiry& expiry, std::error_code& error);

namespace error {

enum class Code {
  ok = 0,
  invalid_reply_version = 1,
  disallowed = 2,
  no_accepted_method = 3,
  authentication_failed = 4,
  network_unreachable = 5,
  host_unreachable = 6,
  connection_refused = 7,
  ttl_expired = 8,
  command_not_supported = 9,
  address_type_not_supported = 10,
  unknown = 11,
  general_failure = 12,
};

// The "socks5" category.
const std::error_category& socks5_category();

std::error_code make_error_code(Code value);

}  // namespace error

}  // namespace update::proxy::socks5

template <>
struct std::is_error_code_enum<update::proxy::socks5::error::Code> : std::true_type {};
