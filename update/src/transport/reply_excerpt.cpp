#include "transport/reply_excerpt.h"

#include <asio/error.hpp>

#include "kzo/error.h"
#include "kzo/package_format.h"
#include "transport/downloader.h"
#include "vlkc_log.h"

namespace update {

std::string Excerpt(std::string_view bytes, const proxy::Secrets& secrets, std::size_t limit) {
  // The log writer escapes what it writes; escaping here too would show every escape doubled.
  // Only a NUL cannot reach it inside a message, so the excerpt ends there.
  const std::string_view text = bytes.substr(0, bytes.find('\0'));
  bool cut = false;
  std::string quoted = "\"" + proxy::ShownText(text, limit, secrets, cut) + '"';
  if (cut || text.size() < bytes.size()) quoted += "...";
  return quoted;
}

bool EndedOnNoPackage(const std::error_code& ec, std::string_view body) {
  if (ec == kzo::error::Code::bad_package_header) return true;
  return ec == asio::error::eof && !body.empty() && body.size() < kzo::PackageFormat::kHeaderSize;
}

void LogNotAPackage(const std::string& detail, std::string_view body,
                    const proxy::Secrets& secrets) {
  const std::string what = detail.empty() ? std::string() : " (" + detail + ")";
  if (body.empty()) {
    VLKC_LOG(VLKC_LOG_ERROR, "The reply is not an update package%s", what.c_str());
    return;
  }
  VLKC_LOG(VLKC_LOG_ERROR, "The reply is not an update package%s; it begins %s", what.c_str(),
           Excerpt(body, secrets).c_str());
}

}  // namespace update
