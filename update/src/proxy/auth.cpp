// The choice of a scheme after a 407 and the legs of its exchange (auth.h).
#include "proxy/auth.h"

#include <utility>

#include "proxy/gss.h"
#include "proxy/redact.h"
#include "vlkc_log.h"

namespace update::proxy::http {

namespace {

// The most requests with a credential one attempt sends, every scheme's together: Negotiate takes
// one with Kerberos, two with NTLMSSP inside SPNEGO, NTLM two, Basic one; a Negotiate that fails
// after its first leg and the NTLM that follows it fit. A proxy that keeps asking is refused
// rather than answered forever, whatever the mechanisms make of its tokens.
constexpr int kMaxLegs = 4;

// How much of the schemes a proxy offers a line shows.
constexpr std::size_t kMaxShownSchemes = 256;

constexpr const char* kNegotiate = "Negotiate";
constexpr const char* kNtlm = "NTLM";
constexpr const char* kBasic = "Basic";

const Challenge* Offer(const std::vector<Challenge>& challenges, std::string_view scheme) {
  for (const Challenge& c : challenges) {
    if (SameScheme(c.scheme, scheme)) return &c;
  }
  return nullptr;
}

// Whether `names` holds `scheme`.
bool Holds(const std::vector<std::string>& names, std::string_view scheme) {
  for (const std::string& name : names) {
    if (SameScheme(name, scheme)) return true;
  }
  return false;
}

// The line of a proxy's answer to NTLM's negotiate message that holds no challenge: `what` names
// the fault, never the proxy's bytes.
void Malformed(const char* what) {
  VLKC_LOG(VLKC_LOG_ERROR, "Proxy's NTLM challenge is malformed: %s", what);
}

// The schemes in `names`, in the proxy's order and spelling: "Negotiate, NTLM".
std::string Listed(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

}  // namespace

Authentication::Authentication(std::string proxy_host, Credential credential,
                               Deadline deadline)
    : host_(std::move(proxy_host)), credential_(std::move(credential)), deadline_(deadline) {}

Authentication::~Authentication() = default;

const char* Authentication::NameOf(Scheme scheme) {
  return scheme == Scheme::kNegotiate ? kNegotiate : scheme == Scheme::kNtlm ? kNtlm : kBasic;
}

Secret Authentication::First() const { return Secret("Basic *"); }

bool Authentication::Answer(const std::vector<Challenge>& challenges, Secret& value) {
  value.Clear();
  // A proxy may name only the scheme under way in the 407 that carries its token: the schemes
  // it offered before stay offered for this attempt. Every token it sent is hidden from the
  // lines that show what it offered, whichever challenge carried it: a name it gives as a scheme
  // may hold one.
  for (const Challenge& challenge : challenges) {
    if (!Holds(offered_, challenge.scheme)) offered_.push_back(challenge.scheme);
    if (!challenge.token.empty()) tokens_.push_back(challenge.token);
  }
  if (current_ == Scheme::kNegotiate || current_ == Scheme::kNtlm) {
    switch (Continue(challenges, value)) {
      case Leg::kSent:
        return true;
      case Leg::kEnd:
        return false;
      case Leg::kFailed:
        break;
    }
    context_.reset();
  } else if (current_ == Scheme::kBasic) {
    Refused(current_);
  }
  current_ = Scheme::kNone;
  return Choose(value);
}

// The strongest scheme offered that has not been tried and that this host can answer; each one
// that cannot be answered says why in its own line, and the next is tried.
bool Authentication::Choose(Secret& value) {
  const std::string offered = Shown(Listed(offered_));
  for (const Scheme scheme : {Scheme::kNegotiate, Scheme::kNtlm, Scheme::kBasic}) {
    bool& tried = scheme == Scheme::kNegotiate ? tried_negotiate_
                  : scheme == Scheme::kNtlm    ? tried_ntlm_
                                               : tried_basic_;
    if (tried || !Holds(offered_, NameOf(scheme))) continue;
    if (!LegLeft()) return false;
    tried = true;
    if (scheme == Scheme::kBasic && stronger_sent_ != Scheme::kNone) {
      VLKC_LOG(VLKC_LOG_WARNING,
               "Proxy offers Basic as well; it is not used after %s, and the password is not "
               "sent",
               NameOf(stronger_sent_));
      continue;
    }
    switch (Start(scheme, value)) {
      case Leg::kSent:
        VLKC_LOG(VLKC_LOG_INFO, "Proxy asks for %s; using %s", offered.c_str(), NameOf(scheme));
        return true;
      case Leg::kEnd:
        return false;
      case Leg::kFailed:
        break;
    }
  }
  return NoneLeft();
}

// Logs why nothing more is sent when no scheme offered was ever tried: the proxy offers no
// scheme at all, or only schemes this program does not speak. A scheme that was tried has said
// why it failed.
bool Authentication::NoneLeft() const {
  if (offered_.empty()) {
    VLKC_LOG(VLKC_LOG_ERROR, "Proxy asks for authentication but names no scheme");
  } else if (!Holds(offered_, kNegotiate) && !Holds(offered_, kNtlm) && !Holds(offered_, kBasic)) {
    VLKC_LOG(VLKC_LOG_ERROR, "Proxy asks only for %s, which this program does not use",
             Shown(Listed(offered_)).c_str());
  }
  return false;
}

Authentication::Leg Authentication::Start(Scheme scheme, Secret& value) {
  std::string failure;
  if (scheme == Scheme::kBasic) {
    if (credential_.username.empty()) {
      VLKC_LOG(VLKC_LOG_ERROR, "Proxy asks for Basic credentials; no proxy user is configured");
      return Leg::kFailed;
    }
    current_ = scheme;
    ++legs_;
    value.Append("Basic ");
    value.Append(BasicToken(credential_.username, credential_.password.view()).view());
    return Leg::kSent;
  }
  if (scheme == Scheme::kNegotiate) {
    context_ = gss::Context::Negotiate(host_, deadline_, failure);
  } else if (credential_.username.empty()) {
    VLKC_LOG(VLKC_LOG_WARNING, "Proxy offers NTLM, which needs a proxy user and password; none "
                               "is configured");
    return Leg::kFailed;
  } else if (!gss::Installed(gss::kNtlm)) {
    VLKC_LOG(VLKC_LOG_WARNING,
             "Proxy offers NTLM, which needs the GSS-API mechanism gss-ntlmssp "
             "(1.3.6.1.4.1.311.2.2.10); it is not installed");
    return Leg::kFailed;
  } else {
    context_ = gss::Context::Ntlm(host_, credential_.username, credential_.password.view(),
                                  deadline_, failure);
  }
  Secret token;
  if (context_ != nullptr && context_->Step({}, token, failure) && !token.empty()) {
    exchange_legs_ = 0;
    return Sent(scheme, token, value) ? Leg::kSent : Leg::kFailed;
  }
  // The credentials may well be there: a step the time did not let end says nothing of them,
  // and no other scheme has time left either.
  const bool late = context_ != nullptr && OutOfTime(scheme);
  context_.reset();
  if (late) return Leg::kEnd;
  if (scheme == Scheme::kNegotiate) {
    VLKC_LOG(VLKC_LOG_WARNING, "No Kerberos credentials for HTTP@%s: %s", host_.c_str(),
             failure.c_str());
  } else {
    VLKC_LOG(VLKC_LOG_WARNING, "No NTLM credentials for user %s: %s",
             credential_.username.c_str(), failure.c_str());
  }
  return Leg::kFailed;
}

// The 407 that follows a request of the exchange under way. Its token is answered; without one,
// the proxy refused what was sent, except where NTLM's challenge is due: the negotiate message
// carries no credential, so a reply without a challenge refuses none and is malformed.
Authentication::Leg Authentication::Continue(const std::vector<Challenge>& challenges,
                                             Secret& value) {
  const char* name = NameOf(current_);
  const bool challenge_due = current_ == Scheme::kNtlm && exchange_legs_ == 0;
  const Challenge* same = Offer(challenges, name);
  if (same == nullptr || same->token.empty() || context_->Complete()) {
    if (!challenge_due) {
      Refused(current_);
    } else if (same == nullptr) {
      Malformed("the answer to the negotiate message offers no NTLM");
    } else {
      // A bare "NTLM", or text after it that is no token68 (read as another challenge).
      Malformed("no Base64 token follows NTLM");
    }
    return Leg::kFailed;
  }
  Secret in;
  if (!FromBase64(same->token.view(), in)) {
    if (challenge_due) {
      Malformed("its token is not Base64");
    } else {
      VLKC_LOG(VLKC_LOG_ERROR, "Proxy's %s token is not Base64", name);
    }
    return Leg::kFailed;
  }
  if (!LegLeft()) return Leg::kEnd;
  Secret token;
  std::string failure;
  if (!context_->Step(in.view(), token, failure)) {
    if (OutOfTime(current_)) return Leg::kEnd;
    VLKC_LOG(VLKC_LOG_ERROR, "%s with %s failed on the proxy's token: %s", name,
             context_->Service().c_str(), failure.c_str());
    return Leg::kFailed;
  }
  if (token.empty()) {
    Refused(current_);
    return Leg::kFailed;
  }
  ++exchange_legs_;
  return Sent(current_, token, value) ? Leg::kSent : Leg::kFailed;
}

// Whether the context's last step failed for the attempt's deadline; the line when it never
// began (one given up at the deadline has said so itself).
bool Authentication::OutOfTime(Scheme scheme) const {
  switch (context_->late()) {
    case gss::Context::Late::kNo:
      return false;
    case gss::Context::Late::kNotStarted:
      VLKC_LOG(VLKC_LOG_ERROR, "The attempt's time was up before the %s step for %s",
               NameOf(scheme), context_->Service().c_str());
      return true;
    case gss::Context::Late::kGivenUp:
      return true;
  }
  return true;
}

// Whether the attempt may send one more request with a credential; the line when it may not.
bool Authentication::LegLeft() const {
  if (legs_ < kMaxLegs) return true;
  VLKC_LOG(VLKC_LOG_ERROR, "Proxy asks for more than %d requests with credentials", kMaxLegs);
  return false;
}

bool Authentication::Sent(Scheme scheme, const Secret& token, Secret& value) {
  current_ = scheme;
  stronger_sent_ = scheme;
  ++legs_;
  const Secret encoded = Base64(token.view());
  value.Append(NameOf(scheme));
  value.Append(" ");
  value.Append(encoded.view());
  tokens_.push_back(encoded);
  return true;
}

// The proxy's scheme names are its own text, and a proxy may echo what it was sent: they go
// through the filter of a logged reply like any of its text.
std::string Authentication::Shown(const std::string& text) const {
  Secrets secrets(credential_.username, credential_.password.view());
  AddTokens(secrets);
  bool cut = false;
  return ShownText(text, kMaxShownSchemes, secrets, cut);
}

bool Authentication::Reconnected() const {
  // The first message of a scheme may go on a new connection; one that answers the proxy's token
  // cannot succeed there.
  if ((current_ == Scheme::kNegotiate || current_ == Scheme::kNtlm) && exchange_legs_ > 0) {
    VLKC_LOG(VLKC_LOG_ERROR,
             "Proxy closed the connection in the middle of the %s exchange, which is bound to "
             "one connection",
             NameOf(current_));
    return false;
  }
  return true;
}

void Authentication::Refused(Scheme scheme) const {
  switch (scheme) {
    case Scheme::kNegotiate:
      VLKC_LOG(VLKC_LOG_ERROR, "Proxy refused the Negotiate credentials of this host for HTTP@%s",
               host_.c_str());
      break;
    case Scheme::kNtlm:
      VLKC_LOG(VLKC_LOG_ERROR, "Proxy refused the NTLM credentials of user %s",
               credential_.username.c_str());
      break;
    case Scheme::kBasic:
      VLKC_LOG(VLKC_LOG_ERROR, "Proxy refused the Basic credentials of user %s",
               credential_.username.c_str());
      break;
    case Scheme::kNone:
      break;
  }
}

bool Authentication::Granted(const std::vector<Challenge>& challenges) {
  if (current_ != Scheme::kNegotiate || context_ == nullptr || context_->Complete()) return true;
  const Challenge* final_token = Offer(challenges, kNegotiate);
  if (final_token == nullptr) return true;
  std::string failure = "the token is not Base64";
  if (final_token->token.empty()) {
    // A bare "Negotiate" leaves nothing to verify. Text after it that is no token68 was read as
    // parameters or as further challenges: a token that cannot be verified, not none.
    const bool last = final_token == &challenges.back();
    if (final_token->params.empty() && last) return true;
  } else {
    tokens_.push_back(final_token->token);
    Secret in;
    Secret out;
    if (FromBase64(final_token->token.view(), in) && context_->Step(in.view(), out, failure)) {
      return true;
    }
  }
  VLKC_LOG(VLKC_LOG_ERROR, "Proxy's final Negotiate token for %s does not verify: %s",
           context_->Service().c_str(), failure.c_str());
  return false;
}

void Authentication::AddTokens(Secrets& secrets) const {
  for (const Secret& token : tokens_) secrets.AddToken(token.view());
}

}  // namespace update::proxy::http
