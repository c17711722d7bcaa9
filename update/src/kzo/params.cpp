#include "kzo/params.h"

#include "kzo/error.h"

namespace update::kzo {

namespace {
constexpr char kItemSeparator = '|';
constexpr char kPairSeparator = '=';
constexpr char kEnding[] = "\r\n\r\n";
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

void Params::ParsePlain(const std::string& text, std::error_code& ec) {
  ec.clear();
  values_.clear();
  // A "|" at the very end closes the last item and opens none; every other "|" opens one, so a
  // leading "|" or "||" yields an empty item, which has no "=" and is refused.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(kItemSeparator, pos);
    if (end == std::string::npos) end = text.size();
    size_t eq = text.find(kPairSeparator, pos);
    if (eq == std::string::npos || eq >= end) {
      ec = error::protocol::invalid_params;
      return;
    }
    values_[text.substr(pos, eq - pos)] = text.substr(eq + 1, end - eq - 1);
    pos = end + 1;
  }
}

void Params::Parse(const std::string& text, std::error_code& ec) {
  ec.clear();
  values_.clear();
  size_t ending = text.find(kEnding);
  if (ending == std::string::npos) {
    ec = error::protocol::missing_params_ending;
    return;
  }
  ParsePlain(text.substr(0, ending), ec);
}

}  // namespace update::kzo
