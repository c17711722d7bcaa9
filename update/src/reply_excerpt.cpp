#include "reply_excerpt.h"

#include "downloader.h"
#include "kzo/error.h"
#include "vlkc_log.h"

#include <asio/error.hpp>

#include <algorithm>

namespace update {

std::string Excerpt(std::string_view bytes, std::size_t limit) {
  // The log writer escapes what it writes; escaping here too would show every escape doubled.
  // Only a NUL cannot reach it inside a message, so the excerpt ends there.
  const std::string_view shown = bytes.substr(0, std::min(limit, bytes.find('\0')));
  std::string text = "\"";
  text.append(shown);
  text += '"';
  if (bytes.size() > shown.size()) text += "...";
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
