/*
 * Compares the versions listed in a signed response with the versions the installed components
 * report, and refuses the package when any entry is older. CheckInstalledFloor asks the
 * `installed` callback once per object ID and caches the text in a map. It passes each entry's
 * version and that text to JudgeAgainstInstalled, which parses both into (major, minor) pairs. The
 * first entry judged below or unreadable logs one line and ends the check with rollback.
 */
#include "exchange/installed_floor.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "component/factory.h"
#include "trust/error.h"
#include "trust/json_reader.h"
#include "vlkc_log.h"

namespace update {

namespace {

using Pair = std::pair<uint64_t, uint64_t>;  // major, minor

// Decimal digits, one to ten of them (every 32-bit number fits).
bool ReadNumber(std::string_view text, uint64_t& value) {
  // At most ten digits keeps the value under 10^10, so the uint64_t cannot overflow.
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Example: "12.3-456" gives (12, 3). With no '-', the minor is the whole rest. "1.2.3" fails
// because the minor "2.3" holds a dot.
bool ReadInstalled(std::string_view text, Pair& version) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view rest = text.substr(dot + 1);
  return ReadNumber(text.substr(0, dot), version.first) &&
         ReadNumber(rest.substr(0, rest.find('-')), version.second);
}

// Example: "0000100002..." gives (1, 2). Any non-digit in the first ten characters makes the
// version unreadable.
bool ReadObject(std::string_view text, Pair& version) {
  return text.size() >= 10 && ReadNumber(text.substr(0, 5), version.first) &&
         ReadNumber(text.substr(5, 5), version.second);
}

}  // namespace

std::string InstalledVersionText(const std::string& object_id) {
  const std::shared_ptr<component::Component> component = component::NewComponent(object_id);
  // A null component yields empty text, which has no dot, so the judge reads it as no floor.
  return component ? component->GetZRVVersion("") : std::string();
}

FloorVerdict JudgeAgainstInstalled(const std::string& object_version,
                                   const std::string& installed_text) {
  Pair installed;
  // The floor is checked first, so an object with an unreadable version still passes when nothing
  // is installed.
  if (!ReadInstalled(installed_text, installed) || installed == Pair{0, 0}) {
    return FloorVerdict::kNoFloor;
  }
  Pair offered;
  if (!ReadObject(object_version, offered)) return FloorVerdict::kUnreadable;
  // Pairs compare major first: (1, 9) is below (2, 0).
  return offered < installed ? FloorVerdict::kBelow : FloorVerdict::kAtOrAbove;
}

void CheckInstalledFloor(const std::vector<trust::Entry>& objects,
                         const std::function<std::string(const std::string&)>& installed,
                         std::error_code& ec) {
  ec.clear();
  // Asking a component for its version may load its engine: once per ID, however many entries.
  std::map<std::string, std::string> texts;
  for (const trust::Entry& entry : objects) {
    auto it = texts.find(entry.id);
    if (it == texts.end()) it = texts.emplace(entry.id, installed(entry.id)).first;
    const std::string& text = it->second;
    // The entry's texts are whatever the signer wrote, a NUL byte included: escaped, so that
    // the line holds them whole.
    switch (JudgeAgainstInstalled(entry.version, text)) {
      case FloorVerdict::kNoFloor:
      case FloorVerdict::kAtOrAbove:
        continue;
      case FloorVerdict::kBelow:
        VLKC_LOG(VLKC_LOG_ERROR,
                 "Refused package: object %s version %s is older than the installed version %s",
                 trust::Escaped(entry.id).c_str(), trust::Escaped(entry.version).c_str(),
                 trust::Escaped(text).c_str());
        break;
      case FloorVerdict::kUnreadable:
        VLKC_LOG(VLKC_LOG_ERROR,
                 "Refused package: object %s version %s cannot be compared with the installed "
                 "version %s",
                 trust::Escaped(entry.id).c_str(), trust::Escaped(entry.version).c_str(),
                 trust::Escaped(text).c_str());
        break;
    }
    // Both refusing verdicts reach this line through break, while the passing verdicts skip it
    // with continue.
    ec = trust::error::Code::rollback;
    return;
  }
}

}  // namespace update
