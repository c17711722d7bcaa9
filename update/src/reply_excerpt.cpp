#include "reply_excerpt.h"

#include "downloader.h"
#include "kzo/error.h"
#include "vlkc_log.h"

#include <asio/error.hpp>

#include <cstdio>

namespace update {

std::string Excerpt(std::string_view bytes, std::size_t limit) {
  std::string text = "\"";
  for (const char c : bytes.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
      case '\\':
        text += '\\';
        text += c;
        break;
      case '\r':
        text += "\\r";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          text += c;
        } else {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          text += hex;
        }
    }
  }
  text += '"';
  if (bytes.size() > limit) text += "...";
  return text;
}

bool EndedOnNoPackage(const std::error_code& ec, std::string_view body) {
  if (ec == kzo::error::Code::bad_package_header) return true;
  return ec == asio::error::eof && !body.empty() && body.size() < kPackageHeaderSize;
}

void LogNotAPackage(const std::string& detail, std::string_view body) {
  const std::string what = detail.empty() ? std::string() : " (" + detail + ")";
  if (body.empty()) {
    VLKC_LOG(VLKC_LOG_ERROR, "The reply is not an update package%s", what.c_str());
    return;
  }
  VLKC_LOG(VLKC_LOG_ERROR, "The reply is not an update package%s; it begins %s", what.c_str(),
           Excerpt(body).c_str());
}

}  // namespace update
