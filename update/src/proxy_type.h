// The proxy types: the configuration names one by its text, the program carries it as a number
// (Attributes::Proxy::type) and the log names it by that text again. This table is the one
// mapping between the two.
#pragma once

#include <string>

namespace update::proxy {

enum Type { kNone = 0, kHttp = 1, kSocks4 = 2, kSocks5 = 3 };

struct TypeName {
  Type type;
  const char* name;
};
inline constexpr TypeName kTypeNames[] = {
    {kHttp, "http"}, {kSocks4, "socks4"}, {kSocks5, "socks5"}};

// The type that a configuration text names, compared whole and with case; kNone for any other.
inline Type TypeFromName(const std::string& name) {
  for (const TypeName& t : kTypeNames) {
    if (name == t.name) return t.type;
  }
  return kNone;
}

// The text of a type for the log; "unknown" for a number that names none, which fails as an
// attempt of its own.
inline const char* NameOfType(int type) {
  for (const TypeName& t : kTypeNames) {
    if (type == t.type) return t.name;
  }
  return "unknown";
}

}  // namespace update::proxy
