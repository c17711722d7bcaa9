// A server or proxy named in text: a host and a port, written "host:port", or for an IPv6
// address "[2001:db8::1]:443", where the brackets keep the address's colons apart from the port.
#pragma once

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <system_error>

namespace update::endpoint {

struct HostPort {
  std::string host;
  std::string port;
};

// A server's or proxy's host and port as read once, strictly (Read): the one reading that the
// connection, the check of the server's certificate and the log all use.
struct Target {
  std::string host;  // a name, or the address's text
  std::string port;  // a decimal number from 1 to 65535, without leading zeros
  std::optional<asio::ip::address> address;  // set when the host is an IP address
};

// Reads a configured host and port strictly. An IPv4 address is four decimal numbers from 0 to
// 255 without leading zeros, an IPv6 address the text of RFC 4291; anything else is a name.
// Refused, with a line naming the text and `role` ("server", "proxy") and invalid_argument in
// `ec`: a host that only the C library's lax reading takes as an IPv4 address ("0177.0.0.1" in
// octal, "0x7f.1", "127.1"), which the resolver would connect to as one address while a strict
// reader (the certificate check) took it as another; the unspecified address, which connects to
// this machine; a port that is not a number from 1 to 65535.
Target Read(const char* role, const std::string& host, const std::string& port,
            std::error_code& ec);

// `host` as it is written in front of ":port": an IPv6 address in brackets, anything else as it
// is. A name cannot hold a colon, so a host that does is an IPv6 address.
std::string HostText(const std::string& host);

// A configured host without the brackets an IPv6 address may be written in ("[::1]" is "::1").
std::string Unbracketed(const std::string& host);

// Splits "[IPv6]:port" (or "[IPv6]"), or else "host:port" at its first colon; `default_port`
// when the text names no port. So a host holds a colon only when it came in brackets, and then
// no closing bracket.
HostPort Split(const std::string& text, const std::string& default_port);

}  // namespace update::endpoint
