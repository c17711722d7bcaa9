// The client keytab read as the library reads it (keytab.h).
#include "proxy/keytab.h"

#include <krb5.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include "c_ptr.h"

namespace update::proxy::keytab {

namespace {

using Context = base::CPtr<std::remove_pointer_t<krb5_context>, krb5_free_context>;
using Keytab = base::CPtrIn<std::remove_pointer_t<krb5_keytab>, krb5_context, krb5_kt_close>;
using ErrorText = base::CPtrIn<const char, krb5_context, krb5_free_error_message>;

std::string Message(krb5_context context, krb5_error_code code) {
  const ErrorText text(krb5_get_error_message(context, code), {context});
  return text != nullptr ? text.get() : "error " + std::to_string(code);
}

}  // namespace

bool Unreadable(std::string& name, std::string& fault) {
  krb5_context raw = nullptr;
  if (krb5_init_context(&raw) != 0) return false;
  const Context context(raw);
  krb5_keytab opened = nullptr;
  if (krb5_kt_client_default(raw, &opened) != 0) return false;
  const Keytab keytab(opened, {raw});
  krb5_keytab table = keytab.get();
  char named[1024] = {};
  if (krb5_kt_get_name(raw, table, named, sizeof named) == 0) name = named;
  krb5_kt_cursor cursor = nullptr;
  krb5_error_code code = krb5_kt_start_seq_get(raw, table, &cursor);
  bool unreadable = false;
  if (code == ENOENT) {
    // No keytab: the machine has not joined a realm, which the GSS-API's words say well.
  } else if (code != 0) {
    fault = Message(raw, code);
    unreadable = true;
  } else {
    krb5_keytab_entry entry;
    code = krb5_kt_next_entry(raw, table, &entry, &cursor);
    if (code == 0) {
      krb5_free_keytab_entry_contents(raw, &entry);
    } else {
      // The library reads a keytab cut short, or damaged past its version, as one that ends.
      fault = "no key can be read from it (" + Message(raw, code) +
              "): it is empty, cut short or damaged";
      unreadable = true;
    }
    krb5_kt_end_seq_get(raw, table, &cursor);
  }
  return unreadable;
}

}  // namespace update::proxy::keytab
