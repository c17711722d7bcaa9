// The GSS-API calls of the Negotiate and NTLM schemes (gss.h).
#include "proxy/gss.h"

#include <gssapi/gssapi_ext.h>
#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "proxy/keytab.h"
#include "vlkc_log.h"

namespace update::proxy::gss {

namespace {

// 1.3.6.1.5.5.2 and 1.3.6.1.4.1.311.2.2.10, DER-encoded.
char kSpnegoBytes[] = "\x2b\x06\x01\x05\x05\x02";
char kNtlmBytes[] = "\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a";

using OidSet =
    base::CPtr<std::remove_pointer_t<gss_OID_set>, Released<gss_OID_set, gss_release_oid_set>>;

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
  gss_OID_set listed = GSS_C_NO_OID_SET;
  if (GSS_ERROR(gss_indicate_mechs(&minor, &listed))) return false;
  const OidSet mechs(listed);
  int present = 0;
  gss_test_oid_set_member(&minor, const_cast<gss_OID_desc*>(&mech), mechs.get(), &present);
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

// What a step works on: the mechanism, the target's name, the credential and the security
// context. A step's thread shares them with the Context, so that a step given up at the
// deadline still has them when its call returns, and releases them itself when it is the last.
struct Context::Handles {
  Handles(const gss_OID_desc& m, OM_uint32 f) : mech(m), flags(f) {}
  const gss_OID_desc& mech;
  OM_uint32 flags;
  Name target;
  Credential credential;
  SecurityContext context;
  // NTLM's user and password (a NUL after it), handed to the library by the first step: the
  // library works out the password's hashes on the stack of the thread that hands it over, and
  // a step's thread wipes its stack when it ends (bounded_call.h). Zeroed once the library has
  // its credential.
  Name user;
  Secret password;
};

namespace {

// One step as its thread sees it: its input, and what it leaves for the caller. The tokens are
// Secrets: zeroed by whichever side frees the step last.
struct StepJob {
  std::shared_ptr<Context::Handles> handles;
  Secret in;
  bool first = false;
  // Set by the step.
  bool done = false;
  bool complete = false;
  Secret out;
  std::string failure;
  // For a first Negotiate step that found no credentials: the client keytab that is there but
  // cannot be read.
  bool keytab_unreadable = false;
  std::string keytab_name;
  std::string keytab_fault;
};

bool SameMech(const gss_OID_desc& a, const gss_OID_desc& b) {
  return a.length == b.length && std::memcmp(a.elements, b.elements, a.length) == 0;
}

// The credential of NTLM's user from its password; false with `failure` set when the library
// refuses them.
bool Acquired(Context::Handles& h, std::string& failure) {
  // gss-ntlmssp reads the password as a C string too (past the buffer's length when it ends
  // without a NUL: its LM hash then fails now and then): it gets one.
  gss_buffer_desc secret = Lent(h.password.view());
  secret.length = h.password.size() - 1;
  gss_OID_set_desc mechs = {1, const_cast<gss_OID_desc*>(&kNtlm)};
  gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
  OM_uint32 minor = 0;
  const OM_uint32 major =
      gss_acquire_cred_with_password(&minor, h.user.get(), &secret, GSS_C_INDEFINITE, &mechs,
                                     GSS_C_INITIATE, &credential, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    failure = StatusText(major, minor);
    return false;
  }
  h.credential.reset(credential);
  h.password.Clear();
  return true;
}

// Runs on the step's own thread. The status texts are made here: the library keeps the detail
// of a failure (which cache, which keytab) for the thread that made the call.
void RunStep(StepJob& job) {
  Context::Handles& h = *job.handles;
  if (h.user && !h.credential && !Acquired(h, job.failure)) return;
  gss_buffer_desc input = Lent(job.in.view());
  Buffer output;
  OM_uint32 minor = 0;
  gss_ctx_id_t context = h.context.release();
  const OM_uint32 major = gss_init_sec_context(
      &minor, h.credential ? h.credential.get() : GSS_C_NO_CREDENTIAL, &context, h.target.get(),
      const_cast<gss_OID_desc*>(&h.mech), h.flags, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
      job.in.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output.desc, nullptr, nullptr);
  h.context.reset(context);
  if (GSS_ERROR(major)) {
    job.failure = StatusText(major, minor);
    if (job.first && SameMech(h.mech, kSpnego) && GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED) {
      job.keytab_unreadable = keytab::Unreadable(job.keytab_name, job.keytab_fault);
    }
    return;
  }
  job.done = true;
  job.complete = (major & GSS_S_CONTINUE_NEEDED) == 0;
  job.out.Append(output.View());
}

}  // namespace

Context::Context(std::string service, const gss_OID_desc& mech, OM_uint32 flags,
                 Deadline deadline)
    : service_(std::move(service)),
      handles_(std::make_shared<Handles>(mech, flags)),
      deadline_(deadline) {}

Context::~Context() = default;

std::unique_ptr<Context> Context::Negotiate(const std::string& service_host, Deadline deadline,
                                            std::string& failure) {
  std::unique_ptr<Context> context(
      new Context("HTTP@" + service_host, kSpnego, GSS_C_MUTUAL_FLAG, deadline));
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  Handles& h = *context->handles_;
  h.target = Imported(context->service_, GSS_C_NT_HOSTBASED_SERVICE, major, minor);
  if (!h.target) {
    failure = StatusText(major, minor);
    return nullptr;
  }
  return context;
}

std::unique_ptr<Context> Context::Ntlm(const std::string& service_host, const std::string& user,
                                       std::string_view password, Deadline deadline,
                                       std::string& failure) {
  std::unique_ptr<Context> context(new Context("HTTP@" + service_host, kNtlm, 0, deadline));
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  Handles& h = *context->handles_;
  h.target = Imported(context->service_, GSS_C_NT_HOSTBASED_SERVICE, major, minor);
  h.user = h.target ? Imported(user, GSS_C_NT_USER_NAME, major, minor) : Name();
  if (!h.user) {
    failure = StatusText(major, minor);
    return nullptr;
  }
  h.password.Reserve(password.size() + 1);
  h.password.Append(password);
  h.password.Append(std::string_view("\0", 1));
  return context;
}

bool Context::Step(std::string_view in, Secret& out, std::string& failure) {
  out.Clear();
  if (!handles_) {
    failure = "its earlier step was given up at the attempt's deadline";
    late_ = Late::kGivenUp;
    return false;
  }
  const bool kerberos = SameMech(handles_->mech, kSpnego);
  auto job = std::make_shared<StepJob>();
  job->handles = handles_;
  job->in.Append(in);
  job->first = !stepped_;
  stepped_ = true;
  std::error_code error;
  switch (CallBefore(deadline_, job, &RunStep, error)) {
    case CallEnd::kGivenUp:
      // The step's thread keeps the handles and the job until its call returns; nothing here
      // touches either again.
      handles_.reset();
      late_ = Late::kGivenUp;
      VLKC_LOG(VLKC_LOG_ERROR, "%s did not answer for %s within the attempt's time (%s)",
               kerberos ? "Kerberos" : "NTLM (gss-ntlmssp)", service_.c_str(),
               kerberos ? "its KDCs, or the name lookups that find them, gave no reply"
                        : "the mechanism gave no reply");
      failure = "no answer within the attempt's time";
      return false;
    case CallEnd::kNotStarted:
      if (!error) late_ = Late::kNotStarted;
      failure = error ? "no thread for the step: " + error.message()
                      : std::string("the attempt's time was up before the step");
      return false;
    case CallEnd::kDone:
      break;
  }
  if (job->keytab_unreadable) {
    VLKC_LOG(VLKC_LOG_ERROR, "Kerberos client keytab %s cannot be used: %s; GSS-API: %s",
             job->keytab_name.c_str(), job->keytab_fault.c_str(), job->failure.c_str());
  }
  if (error || !job->done) {
    failure = error ? "the step failed: " + error.message() : job->failure;
    return false;
  }
  complete_ = job->complete;
  out = std::move(job->out);
  return true;
}

}  // namespace update::proxy::gss
