// The proxy types: the configuration names one by its text, the program carries it as a
// proxy::Type (Attributes::Proxy::type) and the log names it by that text again. This table is the
// one mapping between the two.
#pragma once

#include <string>

namespace update::proxy {

enum class Type { kNone, kHttp, kSocks4, kSocks5 };

struct TypeName {
  Type type;
  const char* name;
};
inline constexpr TypeName kTypeNames[] = {
    {Type::kHttp, "http"}, {Type::kSocks4, "socks4"}, {Type::kSocks5, "socks5"}};

// The type that a configuration text names, compared whole and with case; kNone for any other.
inline Type TypeFromName(const std::string& name) {
  for (const TypeName& t : kTypeNames) {
    if (name == t.name) return t.type;
  }
  return Type::kNone;
}

// The text of a proxy type for the log; "unknown" for kNone or a value that names none, which
// fails as an attempt of its own.
inline const char* NameOfType(Type type) {
  for (const TypeName& t : kTypeNames) {
    if (type == t.type) return t.name;
  }
  return "unknown";
}

}  // namespace update::proxy
