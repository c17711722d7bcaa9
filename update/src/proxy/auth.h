// How the HTTP CONNECT handshake answers a proxy that asks for authentication: the first request
// carries no credential ("Basic *"); a 407 is answered with the strongest scheme it offers that
// this host can answer, in the order Negotiate (GSS-API credentials of the host), NTLM and
// Basic (the configured user and password), each tried at most once. A Negotiate or NTLM that
// fails or is refused hands on to the other one where it is offered. Basic is never sent after a
// stronger scheme: once a Negotiate or NTLM request has gone out in the attempt, the password does
// not follow as Basic, so that a proxy that refuses the stronger answer never gets it in the
// clear. When no scheme is left, or the attempt's time is up, the handshake ends with the lines
// that say why.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxy/bounded_call.h"
#include "proxy/challenge.h"
#include "proxy/credential.h"
#include "proxy/secrets.h"
#include "secret.h"

namespace update::proxy::gss {
class Context;
}  // namespace update::proxy::gss

namespace update::proxy::http {

class Authentication {
 public:
  // `proxy_host` as configured names the proxy's service ("HTTP@" proxy_host); the GSS-API's
  // steps end by `deadline`, the attempt's.
  Authentication(std::string proxy_host, Credential credential, Deadline deadline);
  ~Authentication();
  Authentication(const Authentication&) = delete;
  Authentication& operator=(const Authentication&) = delete;

  // The Proxy-Authorization value of the first request, "Basic *", whatever is configured: the
  // password goes out only to a proxy that asks for Basic and offers nothing stronger.
  Secret First() const;

  // After a 407 with these challenges: true with `value` set to the next request's
  // Proxy-Authorization value; false, with its lines logged, when the handshake cannot go on.
  bool Answer(const std::vector<Challenge>& challenges, Secret& value);

  // After a 2xx: a final Negotiate token is verified (mutual authentication); false, logged,
  // when it does not verify.
  bool Granted(const std::vector<Challenge>& challenges);

  // Whether the next request may go on a new connection: false, logged, when it continues an
  // NTLM or Negotiate exchange, which the proxy binds to the connection that is lost. The
  // exchange is not begun again there: a proxy that closes in its middle does so again.
  bool Reconnected() const;

  // Adds to `secrets` every token sent and received, for the filter of what a reply shows.
  void AddTokens(Secrets& secrets) const;

  const Credential& credential() const { return credential_; }

 private:
  // kNone: the first request's "Basic *", which is no credential.
  enum class Scheme { kNone, kNegotiate, kNtlm, kBasic };
  // What became of a scheme's step: its request is ready (kSent); the scheme failed, and the next
  // one offered may follow (kFailed); or the handshake cannot go on (kEnd). Each failure logged.
  enum class Leg { kSent, kFailed, kEnd };

  bool Choose(Secret& value);
  Leg Start(Scheme scheme, Secret& value);
  Leg Continue(const std::vector<Challenge>& challenges, Secret& value);
  bool OutOfTime(Scheme scheme) const;
  bool LegLeft() const;
  bool Sent(Scheme scheme, const Secret& token, Secret& value);
  void Refused(Scheme scheme) const;
  std::string Shown(const std::string& text) const;
  bool NoneLeft() const;
  static const char* NameOf(Scheme scheme);

  std::string host_;
  Credential credential_;
  Deadline deadline_;
  Scheme current_ = Scheme::kNone;
  std::unique_ptr<gss::Context> context_;
  // The schemes the proxy's 407s of this attempt offered, each once, in its order and spelling.
  std::vector<std::string> offered_;
  bool tried_negotiate_ = false;
  bool tried_ntlm_ = false;
  bool tried_basic_ = false;
  // The last of Negotiate and NTLM whose request went out in this attempt: Basic is not sent
  // after it.
  Scheme stronger_sent_ = Scheme::kNone;
  // The requests that carried a credential in this attempt, every scheme's together, and those
  // of the exchange under way after its first.
  int legs_ = 0;
  int exchange_legs_ = 0;
  // The Base64 of every token sent and received.
  std::vector<Secret> tokens_;
};

}  // namespace update::proxy::http
