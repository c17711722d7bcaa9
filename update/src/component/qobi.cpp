#include "component/qobi.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <string_view>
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

// One line of the list (trailing CR and LF removed, not empty) as an entry; false when the line
// names no server. A line that does not parse is logged.
bool ParseEntry(const std::string& line, QOBI::Entry& entry) {
  kzo::Params params;
  std::error_code ec(0, std::system_category());
  params.ParsePlain(line, ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Error parsing QOBI line: %s", ec.message().c_str());
    return false;
  }
  const std::string address = params.Value("Address");
  if (address.empty()) return false;
  entry.timezone = ParseTimeZone(params.Value("TimeZone"));
  endpoint::HostPort named = endpoint::Split(address, "80");
  entry.address = std::move(named.host);
  entry.port = std::move(named.port);
  return true;
}

// The bytes of `in` from where it stands to its end. A list may be as large as any object, so
// a file that tells its size is not read through to count them; one that cannot seek is.
unsigned long long BytesLeft(std::ifstream& in) {
  const std::streamoff here = in.tellg();
  if (here >= 0 && in.seekg(0, std::ios::end)) {
    const std::streamoff end = in.tellg();
    if (end >= here) return static_cast<unsigned long long>(end - here);
  }
  in.clear();
  in.ignore(std::numeric_limits<std::streamsize>::max());
  return static_cast<unsigned long long>(in.gcount());
}

// The lines of `in` that end within its first QOBI::kMaxListSize bytes (a last line without LF
// when the file ends there). A read error ends the text where it happened.
std::string ReadBoundedList(std::ifstream& in) {
  std::string text(QOBI::kMaxListSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() <= QOBI::kMaxListSize) return text;

  // The line that runs past the bound goes with the rest.
  const size_t last = text.rfind('\n', QOBI::kMaxListSize - 1);
  const size_t kept = last == std::string::npos ? 0 : last + 1;
  const unsigned long long dropped = text.size() - kept + BytesLeft(in);
  VLKC_LOG(VLKC_LOG_WARNING, "Dropped server list lines past its first %u bytes: %llu bytes",
           static_cast<unsigned>(QOBI::kMaxListSize), dropped);
  text.resize(kept);
  return text;
}

}  // namespace

std::vector<QOBI::Entry> QOBI::GetEntries(std::error_code& ec, const std::string& path) {
  const std::string file = path.empty() ? StagedFile<QOBI>().string() : path;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ec.assign(errno, std::generic_category());
    return {};
  }
  const std::string text = ReadBoundedList(in);

  std::vector<Entry> entries;
  size_t lines = 0;
  size_t dropped = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (lines == kMaxLines) {
      ++dropped;
      continue;
    }
    ++lines;
    Entry entry;
    if (ParseEntry(std::string(line), entry)) entries.push_back(std::move(entry));
  }
  if (dropped > 0) {
    VLKC_LOG(VLKC_LOG_WARNING, "Dropped server list lines past the first %u of the list: %u",
             static_cast<unsigned>(kMaxLines), static_cast<unsigned>(dropped));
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
  // The staged list is left where it is, for the next staging to replace.
  const std::vector<Entry> entries = GetEntries(ec, "");
  if (ec) return;
  for (const Entry& e : entries) {
    VLKC_LOG(VLKC_LOG_INFO, "Got QOBI server entry: %s:%s (tz: %d)",
             endpoint::HostText(e.address).c_str(),
             e.port.c_str(), static_cast<int>(e.timezone));
  }
}

}  // namespace update::component
