// Parameter text of the update protocol: "key=value" items joined by "|" and closed by an empty
// line, carried in the data of command and response objects.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace update::kzo {

class Params {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  // Longest text a parser takes, its closing line left out. A real response holds the peer's
  // address and one short item per component asked for, well under a kilobyte, and a server
  // list line one server. The text is a peer's: past this a parse fails with
  // std::errc::message_size before anything of it is copied.
  static constexpr size_t kMaxTextSize = 64 * 1024;
  // Most items of one text that are kept. A request carries seventeen keys, a response fewer;
  // each pair costs a map node besides its bytes, so the items past this count are checked as
  // the others are but not kept, with one line that says how many.
  static constexpr size_t kMaxPairs = 64;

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
  void ParseItems(std::string_view text, std::error_code& ec);

  Map values_;
};

}  // namespace update::kzo
