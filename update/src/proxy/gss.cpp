// The GSS-API calls of the Negotiate and NTLM schemes (gss.h).
#include "proxy/gss.h"

#include <gssapi/gssapi_ext.h>
#include <openssl/crypto.h>

#include <utility>

namespace update::proxy::gss {

namespace {

// 1.3.6.1.5.5.2 and 1.3.6.1.4.1.311.2.2.10, DER-encoded.
char kSpnegoBytes[] = "\x2b\x06\x01\x05\x05\x02";
char kNtlmBytes[] = "\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a";

// A buffer the library made: zeroed, since it may hold a token, then released.
struct Buffer {
  gss_buffer_desc desc = GSS_C_EMPTY_BUFFER;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (desc.value != nullptr) OPENSSL_cleanse(desc.value, desc.length);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &desc);
  }
  std::string_view View() const { return {static_cast<const char*>(desc.value), desc.length}; }
};

// A buffer that lends the library bytes it must not keep.
gss_buffer_desc Lent(std::string_view bytes) {
  return {bytes.size(), const_cast<char*>(bytes.data())};
}

// The status texts of one kind (GSS_C_GSS_CODE or GSS_C_MECH_CODE), joined by "; ".
std::string Texts(OM_uint32 status, int kind) {
  std::string text;
  OM_uint32 context = 0;
  // A library that never ends the list stops here.
  for (int i = 0; i < 8; ++i) {
    OM_uint32 minor = 0;
    Buffer part;
    const OM_uint32 major =
        gss_display_status(&minor, status, kind, GSS_C_NO_OID, &context, &part.desc);
    if (GSS_ERROR(major)) break;
    if (!text.empty()) text += "; ";
    text += part.View();
    if (context == 0) break;
  }
  return text;
}

Name Imported(std::string_view text, gss_OID type, OM_uint32& major, OM_uint32& minor) {
  gss_buffer_desc buffer = Lent(text);
  gss_name_t name = GSS_C_NO_NAME;
  major = gss_import_name(&minor, &buffer, type, &name);
  return Name(GSS_ERROR(major) ? nullptr : name);
}

}  // namespace

const gss_OID_desc kSpnego = {6, kSpnegoBytes};
const gss_OID_desc kNtlm = {10, kNtlmBytes};

bool Installed(const gss_OID_desc& mech) {
  OM_uint32 minor = 0;
  gss_OID_set mechs = GSS_C_NO_OID_SET;
  if (GSS_ERROR(gss_indicate_mechs(&minor, &mechs))) return false;
  int present = 0;
  gss_test_oid_set_member(&minor, const_cast<gss_OID_desc*>(&mech), mechs, &present);
  gss_release_oid_set(&minor, &mechs);
  return present != 0;
}

std::string StatusText(OM_uint32 major, OM_uint32 minor) {
  std::string text = Texts(major, GSS_C_GSS_CODE);
  if (minor != 0) {
    // The library maps a mechanism's minor codes to the mechanism itself when it is not named.
    const std::string detail = Texts(minor, GSS_C_MECH_CODE);
    if (!detail.empty()) text += ": " + detail;
  }
  return text;
}

Context::Context(std::string service, const gss_OID_desc& mech, OM_uint32 flags)
    : service_(std::move(service)), mech_(mech), flags_(flags) {}

std::unique_ptr<Context> Context::Negotiate(const std::string& service_host,
                                            std::string& failure) {
  std::unique_ptr<Context> context(
      new Context("HTTP@" + service_host, kSpnego, GSS_C_MUTUAL_FLAG));
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  context->target_ = Imported(context->service_, GSS_C_NT_HOSTBASED_SERVICE, major, minor);
  if (!context->target_) {
    failure = StatusText(major, minor);
    return nullptr;
  }
  return context;
}

std::unique_ptr<Context> Context::Ntlm(const std::string& service_host, const std::string& user,
                                       std::string_view password, std::string& failure) {
  std::unique_ptr<Context> context(new Context("HTTP@" + service_host, kNtlm, 0));
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  context->target_ = Imported(context->service_, GSS_C_NT_HOSTBASED_SERVICE, major, minor);
  const Name name =
      context->target_ ? Imported(user, GSS_C_NT_USER_NAME, major, minor) : Name();
  if (!name) {
    failure = StatusText(major, minor);
    return nullptr;
  }
  gss_buffer_desc secret = Lent(password);
  gss_OID_set_desc mechs = {1, const_cast<gss_OID_desc*>(&kNtlm)};
  gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
  major = gss_acquire_cred_with_password(&minor, name.get(), &secret, GSS_C_INDEFINITE, &mechs,
                                         GSS_C_INITIATE, &credential, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    failure = StatusText(major, minor);
    return nullptr;
  }
  context->credential_.reset(credential);
  return context;
}

bool Context::Step(std::string_view in, Secret& out, std::string& failure) {
  out.Clear();
  gss_buffer_desc input = Lent(in);
  Buffer output;
  OM_uint32 minor = 0;
  gss_ctx_id_t context = context_.release();
  const OM_uint32 major = gss_init_sec_context(
      &minor, credential_ ? credential_.get() : GSS_C_NO_CREDENTIAL, &context, target_.get(),
      const_cast<gss_OID_desc*>(&mech_), flags_, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
      in.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output.desc, nullptr, nullptr);
  context_.reset(context);
  if (GSS_ERROR(major)) {
    failure = StatusText(major, minor);
    return false;
  }
  complete_ = (major & GSS_S_CONTINUE_NEEDED) == 0;
  out.Append(output.View());
  return true;
}

}  // namespace update::proxy::gss
