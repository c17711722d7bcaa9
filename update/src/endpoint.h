// A server or proxy named in text: a host and a port, written "host:port", or for an IPv6
// address "[2001:db8::1]:443", where the brackets keep the address's colons apart from the port.
#pragma once

#include <string>

namespace update::endpoint {

struct HostPort {
  std::string host;
  std::string port;
};

// True when `host` is an IPv4 or IPv6 address rather than a name.
bool IsAddressLiteral(const std::string& host);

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
