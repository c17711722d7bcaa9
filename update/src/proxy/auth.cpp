// The choice of a scheme after a 407 and the legs of its exchange (auth.h).
#include "proxy/auth.h"

#include <utility>

#include "proxy/gss.h"
#include "proxy/redact.h"
#include "vlkc_log.h"

namespace update::proxy::http {

namespace {

// The most requests one scheme's exchange may take: NTLM takes two, Negotiate one or two (three
// with NTLMSSP inside SPNEGO). A proxy that keeps asking is refused rather than answered forever.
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

// The schemes offered, each once, in the proxy's order and spelling: "Negotiate, NTLM".
std::string Offered(const std::vector<Challenge>& challenges) {
  std::string list;
  for (std::size_t i = 0; i < challenges.size(); ++i) {
    if (Offer({challenges.begin(), challenges.begin() + static_cast<std::ptrdiff_t>(i)},
              challenges[i].scheme) != nullptr) {
      continue;
    }
    if (!list.empty()) list += ", ";
    list += challenges[i].scheme;
  }
  return list;
}

}  // namespace

Authentication::Authentication(std::string proxy_host, Credential credential,
                               Deadline deadline)
    : host_(std::move(proxy_host)), credential_(std::move(credential)), deadline_(deadline) {}

Authentication::~Authentication() = default;

Secret Authentication::First() const {
  if (credential_.username.empty()) return Secret("Basic *");
  Secret value("Basic ");
  value.Append(BasicToken(credential_.username, credential_.password.view()).view());
  return value;
}

bool Authentication::Answer(const std::vector<Challenge>& challenges, Secret& value) {
  value.Clear();
  if (current_ != Scheme::kBasic) {
    const Challenge* same = Offer(challenges, current_ == Scheme::kNegotiate ? kNegotiate : kNtlm);
    if (same != nullptr && !same->token.empty() && !context_->Complete() && !lost_exchange_) {
      return Continue(*same, value);
    }
    if (lost_exchange_) {
      VLKC_LOG(VLKC_LOG_ERROR,
               "Proxy closed the connection in the middle of the %s exchange, which is bound to "
               "one connection",
               current_ == Scheme::kNegotiate ? kNegotiate : kNtlm);
      lost_exchange_ = false;
    } else {
      Refused(current_);
    }
    context_.reset();
  }
  const std::string offered = Shown(Offered(challenges));
  for (const Scheme scheme : {Scheme::kNegotiate, Scheme::kNtlm}) {
    const bool negotiate = scheme == Scheme::kNegotiate;
    bool& tried = negotiate ? tried_negotiate_ : tried_ntlm_;
    if (tried || Offer(challenges, negotiate ? kNegotiate : kNtlm) == nullptr) continue;
    tried = true;
    if (Start(scheme, value)) {
      VLKC_LOG(VLKC_LOG_INFO, "Proxy asks for %s; using %s", offered.c_str(),
               negotiate ? kNegotiate : kNtlm);
      return true;
    }
  }
  return NoneLeft(challenges);
}

// Logs why nothing more is sent, once each: the proxy offers no scheme at all, or only schemes
// this program does not speak, or Basic, which the first request carried.
bool Authentication::NoneLeft(const std::vector<Challenge>& challenges) {
  if (challenges.empty()) {
    VLKC_LOG(VLKC_LOG_ERROR, "Proxy asks for authentication but names no scheme");
  } else if (Offer(challenges, kNegotiate) == nullptr && Offer(challenges, kNtlm) == nullptr &&
             Offer(challenges, kBasic) == nullptr) {
    VLKC_LOG(VLKC_LOG_ERROR, "Proxy asks only for %s, which this program does not use",
             Shown(Offered(challenges)).c_str());
  } else if (Offer(challenges, kBasic) != nullptr && !basic_told_) {
    basic_told_ = true;
    if (credential_.username.empty()) {
      VLKC_LOG(VLKC_LOG_ERROR, "Proxy asks for Basic credentials; no proxy user is configured");
    } else {
      Refused(Scheme::kBasic);
    }
  }
  return false;
}

bool Authentication::Start(Scheme scheme, Secret& value) {
  std::string failure;
  if (scheme == Scheme::kNegotiate) {
    context_ = gss::Context::Negotiate(host_, deadline_, failure);
  } else if (credential_.username.empty()) {
    VLKC_LOG(VLKC_LOG_WARNING, "Proxy offers NTLM, which needs a proxy user and password; none "
                               "is configured");
    return false;
  } else if (!gss::Installed(gss::kNtlm)) {
    VLKC_LOG(VLKC_LOG_WARNING,
             "Proxy offers NTLM, which needs the GSS-API mechanism gss-ntlmssp "
             "(1.3.6.1.4.1.311.2.2.10); it is not installed");
    return false;
  } else {
    context_ = gss::Context::Ntlm(host_, credential_.username, credential_.password.view(),
                                  deadline_, failure);
  }
  Secret token;
  if (context_ != nullptr && context_->Step({}, token, failure) && !token.empty()) {
    legs_ = 0;
    return Sent(scheme, token, value);
  }
  context_.reset();
  if (scheme == Scheme::kNegotiate) {
    VLKC_LOG(VLKC_LOG_WARNING, "No Kerberos credentials for HTTP@%s: %s", host_.c_str(),
             failure.c_str());
  } else {
    VLKC_LOG(VLKC_LOG_WARNING, "No NTLM credentials for user %s: %s",
             credential_.username.c_str(), failure.c_str());
  }
  return false;
}

bool Authentication::Continue(const Challenge& challenge, Secret& value) {
  const char* name = current_ == Scheme::kNegotiate ? kNegotiate : kNtlm;
  tokens_.push_back(challenge.token);
  Secret in;
  if (!FromBase64(challenge.token.view(), in)) {
    VLKC_LOG(VLKC_LOG_ERROR, "Proxy's %s token is not Base64", name);
    return false;
  }
  if (++legs_ >= kMaxLegs) {
    VLKC_LOG(VLKC_LOG_ERROR, "Proxy asks for more than %d %s requests", kMaxLegs, name);
    return false;
  }
  Secret token;
  std::string failure;
  if (!context_->Step(in.view(), token, failure)) {
    VLKC_LOG(VLKC_LOG_ERROR, "%s with %s failed on the proxy's token: %s", name,
             context_->Service().c_str(), failure.c_str());
    return false;
  }
  if (token.empty()) {
    Refused(current_);
    return false;
  }
  return Sent(current_, token, value);
}

bool Authentication::Sent(Scheme scheme, const Secret& token, Secret& value) {
  current_ = scheme;
  const Secret encoded = Base64(token.view());
  value.Append(scheme == Scheme::kNegotiate ? kNegotiate : kNtlm);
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

void Authentication::Reconnected() {
  // The first token of a scheme may go on a new connection; one that answers a challenge may not.
  if (current_ != Scheme::kBasic && legs_ > 0) lost_exchange_ = true;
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
  }
}

bool Authentication::Granted(const std::vector<Challenge>& challenges) {
  if (current_ != Scheme::kNegotiate || context_ == nullptr || context_->Complete()) return true;
  const Challenge* final_token = Offer(challenges, kNegotiate);
  // A proxy that returns no token leaves nothing to verify.
  if (final_token == nullptr || final_token->token.empty()) return true;
  tokens_.push_back(final_token->token);
  Secret in;
  Secret out;
  std::string failure = "the token is not Base64";
  if (FromBase64(final_token->token.view(), in) && context_->Step(in.view(), out, failure)) {
    return true;
  }
  VLKC_LOG(VLKC_LOG_ERROR, "Proxy's final Negotiate token for %s does not verify: %s",
           context_->Service().c_str(), failure.c_str());
  return false;
}

void Authentication::AddTokens(Secrets& secrets) const {
  for (const Secret& token : tokens_) secrets.AddToken(token.view());
}

}  // namespace update::proxy::http
