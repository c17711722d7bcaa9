// The proxy user name and password handed to a handshake that authenticates.
#pragma once

#include <string>

namespace update::proxy {

// Members are destroyed in reverse order: the password goes before the user name.
struct Credential {
  std::string user;
  std::string password;
};

}  // namespace update::proxy
