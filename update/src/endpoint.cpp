#include "endpoint.h"

#include <asio/ip/address.hpp>

#include <system_error>
#include <utility>

namespace update::endpoint {

bool IsAddressLiteral(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

std::string HostText(const std::string& host) {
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
      if (close + 1 == text.size()) return {std::move(host), default_port};
      if (text[close + 1] == ':') return {std::move(host), text.substr(close + 2)};
    }
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, default_port};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace update::endpoint
