// Parameter text of the update protocol: "key=value" items joined by "|" and closed by an empty
// line, carried in the data of command and response objects.
#pragma once

#include <string>
#include <system_error>
#include <unordered_map>

namespace update::kzo {

class Params {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  // The map as text: items in the map's own order, then "\r\n\r\n". Nothing is escaped, so a
  // value holding "|" or a key holding "=" does not read back as the same pair.
  std::string Text() const;
  const Map& Values() const { return values_; }
  // The value stored under exactly `key`; empty when the key is absent.
  std::string Value(const std::string& key) const;
  // Inserts the pair; an existing key gets the new value.
  void Add(const std::string& key, const std::string& value);

  // Replaces the map by the items of `text` (no closing line expected). An item without "="
  // fails with protocol 11; the pairs taken before it stay.
  void ParsePlain(const std::string& text, std::error_code& ec);
  // Replaces the map by the items before the first "\r\n\r\n"; without one, protocol 10 and an
  // empty map.
  void Parse(const std::string& text, std::error_code& ec);

 private:
  Map values_;
};

}  // namespace update::kzo
