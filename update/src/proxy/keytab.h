// The machine's client keytab (krb5.conf's `default_client_keytab_name`), as the Kerberos library
// reads it: the GSS-API gives the same words for a keytab that is missing and for one that is
// there but cannot be read, and only the second is a fault of the host to name.
#pragma once

#include <string>

namespace update::proxy::keytab {

// Whether the client keytab is there but yields no key: false when it yields one, when it is not
// there at all, or when the library cannot tell. `name` is the keytab's name ("FILE:/etc/...");
// `fault` says what is wrong, in the library's words.
bool Unreadable(std::string& name, std::string& fault);

}  // namespace update::proxy::keytab
