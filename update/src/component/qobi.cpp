#include "component/qobi.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <utility>

#include "component/stage.h"
#include "component/work_dir.h"
#include "endpoint.h"
#include "kzo/params.h"
#include "vlkc_log.h"

namespace update::component {

namespace {

// A signed decimal number of hours: leading white space and one sign, then digits up to the
// first other character; no digits gives 0. Values beyond 32 bits saturate.
int32_t ParseTimeZone(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  const int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min(limit, value * 10 + (text[i] - '0'));
  }
  if (negative) value = -value;
  value = std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(value);
}

// Whole hours east of UTC of the local time zone now, truncated toward zero.
int64_t LocalOffsetHours() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff / 3600;
}

}  // namespace

std::vector<QOBI::Entry> QOBI::GetEntries(std::error_code& ec, const std::string& path) {
  const std::string file = path.empty() ? StagedFile<QOBI>().string() : path;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ec.assign(errno, std::generic_category());
    return {};
  }

  std::vector<Entry> entries;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;

    kzo::Params params;
    std::error_code parse_ec(0, std::system_category());
    params.ParsePlain(line, parse_ec);
    if (parse_ec) {
      VLKC_LOG(VLKC_LOG_ERROR, "Error parsing QOBI line: %s", parse_ec.message().c_str());
      continue;
    }
    const std::string address = params.Value("Address");
    if (address.empty()) continue;

    Entry entry;
    entry.timezone = ParseTimeZone(params.Value("TimeZone"));
    endpoint::HostPort named = endpoint::Split(address, "80");
    entry.address = std::move(named.host);
    entry.port = std::move(named.port);
    entries.push_back(std::move(entry));
  }

  const int64_t offset = LocalOffsetHours();
  auto distance = [offset](const Entry& e) {
    const int64_t d = int64_t{e.timezone} - offset;
    return d < 0 ? -d : d;
  };
  std::sort(entries.begin(), entries.end(),
            [&](const Entry& a, const Entry& b) { return distance(a) < distance(b); });
  return entries;
}

void QOBI::Install(std::error_code& ec) {
  ec.clear();
  const std::vector<Entry> entries = GetEntries(ec, "");
  if (ec) return;
  for (const Entry& e : entries) {
    VLKC_LOG(VLKC_LOG_INFO, "Got QOBI server entry: %s:%s (tz: %d)",
             endpoint::HostText(e.address).c_str(),
             e.port.c_str(), static_cast<int>(e.timezone));
  }
}

}  // namespace update::component
