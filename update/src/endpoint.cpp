/*
 * Reads a configured server or proxy host and port into one strict Target, and converts hosts to
 * and from the bracketed form an IPv6 address takes before a port. Read tries the strict address
 * parse first. Only when that fails does it ask the lax C parser, to refuse host texts that parser
 * alone takes. The port is checked last, even for a name.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <utility>

#include "vlkc_log.h"

namespace update::endpoint {

namespace {

constexpr unsigned long kMaxPort = 65535;

// A decimal number from 1 to kMaxPort, written without sign, space or leading zero.
bool IsPort(const std::string& text) {
  // Five digits at most keep value below 100000, so the sum cannot overflow; a leading '0' refuses
  // both "0" and "080".
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= kMaxPort;
}

// The IPv4 address an IPv4-mapped IPv6 address carries reaches the same host.
bool IsUnspecified(const asio::ip::address& address) {
  if (address.is_unspecified()) return true;
  if (!address.is_v6() || !address.to_v6().is_v4_mapped()) return false;
  return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_unspecified();
}

}  // namespace

Target Read(const char* role, const std::string& host, const std::string& port,
            std::error_code& ec) {
  ec.clear();
  // The host and port text are kept even when ec is set, so a caller can still name them.
  Target target{host, port, std::nullopt};
  std::error_code not_address;
  // inet_pton underneath: the strict forms alone.
  const asio::ip::address address = asio::ip::make_address(host, not_address);
  if (!not_address) {
    if (IsUnspecified(address)) {
      VLKC_LOG(VLKC_LOG_ERROR, "Refused %s address %s: the unspecified address names no host",
               role, HostText(host).c_str());
      ec = std::make_error_code(std::errc::invalid_argument);
      return target;
    }
    target.address = address;
  } else {
    in_addr lax{};
    // Reached only when the strict parse failed. A host that inet_aton still accepts, such as
    // "127.1", is refused here rather than taken as a name.
    if (inet_aton(host.c_str(), &lax) != 0) {
      VLKC_LOG(VLKC_LOG_ERROR,
               "Refused %s address %s: an IPv4 address is four decimal numbers from 0 to 255, "
               "without leading zeros",
               role, host.c_str());
      ec = std::make_error_code(std::errc::invalid_argument);
      return target;
    }
  }
  if (!IsPort(port)) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused %s port %s: a port is a number from 1 to 65535", role,
             port.c_str());
    ec = std::make_error_code(std::errc::invalid_argument);
  }
  return target;
}

std::string HostText(const std::string& host) {
  // "::1" becomes "[::1]", while "example.org" is returned as it is.
  if (host.find(':') == std::string::npos) return host;
  return "[" + host + "]";
}

std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

HostPort Split(const std::string& text, const std::string& default_port) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string::npos) {
      std::string host = text.substr(1, close - 1);
      // "[::1]" gives host "::1" with the default port, and "[::1]:443" gives port "443".
      if (close + 1 == text.size()) return {std::move(host), default_port};
      if (text[close + 1] == ':') return {std::move(host), text.substr(close + 2)};
    }
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, default_port};
  // Splits at the first colon: "a:8080" gives "a" and "8080", while "a:b:c" gives port "b:c",
  // which Read then refuses.
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace update::endpoint
