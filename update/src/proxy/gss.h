// The system's GSS-API (MIT Kerberos, with the gss-ntlmssp mechanism where it is installed), as
// the HTTP CONNECT handshake uses it to answer Negotiate and NTLM: its handles owned through
// base::CPtr, its status as text, and one security context stepped token by token.
//
// A step may wait on the network: Kerberos asks its KDCs (and looks their names up) inside the
// call, and no timer of the I/O context can end it. So each step runs on a thread of its own
// (bounded_call.h), waited for until the attempt's deadline and given up there.
#pragma once

#include <gssapi/gssapi.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "c_ptr.h"
#include "proxy/bounded_call.h"
#include "secret.h"

namespace update::proxy::gss {

// A handle is released with the function made for it, which takes the handle by address and a
// minor status, of no use in a release.
template <typename Handle, OM_uint32 (*Release)(OM_uint32*, Handle*)>
void Released(Handle handle) {
  OM_uint32 minor = 0;
  Release(&minor, &handle);
}

// A security context is deleted without a token for the peer: the connection it was for is
// given up or done with.
inline void Deleted(gss_ctx_id_t context) {
  OM_uint32 minor = 0;
  gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
}

using Name = base::CPtr<std::remove_pointer_t<gss_name_t>, Released<gss_name_t, gss_release_name>>;
using Credential =
    base::CPtr<std::remove_pointer_t<gss_cred_id_t>, Released<gss_cred_id_t, gss_release_cred>>;
using SecurityContext = base::CPtr<std::remove_pointer_t<gss_ctx_id_t>, Deleted>;

// The mechanisms by their OIDs: SPNEGO (what Negotiate carries) and NTLMSSP (gss-ntlmssp's).
extern const gss_OID_desc kSpnego;
extern const gss_OID_desc kNtlm;

// Whether the GSS-API offers `mech` on this host (gss_indicate_mechs).
bool Installed(const gss_OID_desc& mech);

// "major text: minor text" of a failed call; the minor text is the mechanism's.
std::string StatusText(OM_uint32 major, OM_uint32 minor);

// One initiator's security context towards a host-based service ("HTTP@host"), whose steps end
// by `deadline` (the attempt's). Its tokens in both directions are secrets: each buffer the
// library hands out is zeroed and released at once, and the copies are Secrets.
class Context {
 public:
  // A context over SPNEGO with the default credentials (a credential cache, or the client keytab
  // that krb5.conf names), asking for mutual authentication.
  // Returns null with `failure` set when the service's name is refused.
  static std::unique_ptr<Context> Negotiate(const std::string& service_host, Deadline deadline,
                                            std::string& failure);
  // A context over NTLMSSP with the credentials of `user` (a user name, "DOMAIN\user" or
  // "user@DOMAIN") and `password`. Returns null with `failure` set when the user's name is
  // refused; the first step hands the password to the library, and fails when it is refused.
  static std::unique_ptr<Context> Ntlm(const std::string& service_host, const std::string& user,
                                       std::string_view password, Deadline deadline,
                                       std::string& failure);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // One step: feeds the peer's token (empty on the first step) and sets `out` to the token to
  // send (possibly empty). Returns false with `failure` set when the library refuses, or when
  // the deadline comes first: then a line names what did not answer, and the context is lost
  // (its step goes on alone and frees it; every later step fails). A first step of Negotiate
  // that finds no credentials while the client keytab is there but cannot be read logs a line
  // that names the keytab.
  bool Step(std::string_view in, Secret& out, std::string& failure);

  // Whether the last step completed the context.
  bool Complete() const { return complete_; }

  // How a failed step met the deadline: not at all, given up there (its line logged), or not
  // started because the deadline had come.
  enum class Late { kNo, kGivenUp, kNotStarted };
  Late late() const { return late_; }

  // "HTTP@host", as the log names the service.
  const std::string& Service() const { return service_; }

  // The handles a step works on, shared with the thread of a step under way (gss.cpp).
  struct Handles;

 private:
  Context(std::string service, const gss_OID_desc& mech, OM_uint32 flags, Deadline deadline);

  std::string service_;
  std::shared_ptr<Handles> handles_;  // null once a step was given up
  Deadline deadline_;
  bool complete_ = false;
  bool stepped_ = false;
  Late late_ = Late::kNo;
};

}  // namespace update::proxy::gss
