#include "kzo/params.h"

#include "kzo/error.h"
#include "vlkc_log.h"

namespace update::kzo {

namespace {
constexpr char kItemSeparator = '|';
constexpr char kPairSeparator = '=';
constexpr std::string_view kEnding = "\r\n\r\n";
}  // namespace

std::string Params::Text() const {
  std::string text;
  for (const auto& [key, value] : values_) {
    if (!text.empty()) text += kItemSeparator;
    text += key;
    text += kPairSeparator;
    text += value;
  }
  text += kEnding;
  return text;
}

std::string Params::Value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void Params::Add(const std::string& key, const std::string& value) { values_[key] = value; }

void Params::ParsePlain(const std::string& text, std::error_code& ec) { ParseItems(text, ec); }

void Params::Parse(const std::string& text, std::error_code& ec) {
  ec.clear();
  values_.clear();
  // The ending is looked for no further than the longest text taken reaches.
  const std::string_view head =
      std::string_view(text).substr(0, kMaxTextSize + kEnding.size());
  const size_t ending = head.find(kEnding);
  if (ending == std::string_view::npos) {
    ec = text.size() > head.size() ? std::make_error_code(std::errc::message_size)
                                   : make_error_code(error::Code::missing_params_ending);
    return;
  }
  ParseItems(head.substr(0, ending), ec);
}

void Params::ParseItems(std::string_view text, std::error_code& ec) {
  ec.clear();
  values_.clear();
  if (text.size() > kMaxTextSize) {
    ec = std::make_error_code(std::errc::message_size);
    return;
  }
  // A "|" at the very end closes the last item and opens none; every other "|" opens one, so a
  // leading "|" or "||" yields an empty item, which has no "=" and is refused.
  size_t items = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(kItemSeparator, pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(pos, end - pos);
    const size_t eq = item.find(kPairSeparator);
    if (eq == std::string_view::npos) {
      ec = error::Code::invalid_params;
      break;
    }
    if (items++ < kMaxPairs) values_[std::string(item.substr(0, eq))] = item.substr(eq + 1);
    pos = end + 1;
  }
  if (items > kMaxPairs) {
    VLKC_LOG(VLKC_LOG_WARNING, "Dropped parameters past the first %u of the text: %u",
             static_cast<unsigned>(kMaxPairs), static_cast<unsigned>(items - kMaxPairs));
  }
}

}  // namespace update::kzo
