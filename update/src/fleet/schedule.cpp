/*
 * Decides how long to leave a server that asked to wait, and where in a window a machine starts.
 * ParseRetryAfter reads delta-seconds or an HTTP date, and CapRetryAfter bounds that delay by
 * transport; without the header, Backoff draws a full-jitter wait. OnAskedToWait joins the two and
 * says whether the wait is short enough to sleep out in the run. StartShare hashes the identity
 * into a fixed offset.
 */
#include "fleet/schedule.h"

#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>

#include "string_util.h"

namespace update::schedule {

namespace {

// The three forms of an HTTP date (RFC 9110, 5.6.7): IMF-fixdate, then the obsolete RFC 850
// and asctime forms, which a recipient must still accept.
constexpr const char* kDateForms[] = {
    "%a, %d %b %Y %H:%M:%S GMT",
    "%A, %d-%b-%y %H:%M:%S GMT",
    "%a %b %e %H:%M:%S %Y",
};

std::optional<Seconds> DeltaSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Seconds value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Anything past the cap is the cap: the count need not be exact beyond it.
    value = std::min<Seconds>(value * 10 + (c - '0'), std::numeric_limits<std::int32_t>::max());
  }
  return value;
}

std::optional<Seconds> HttpDate(std::string_view text) {
  const std::string date(text);
  for (const char* form : kDateForms) {
    struct tm parts {};
    const char* end = strptime(date.c_str(), form, &parts);
    if (end == nullptr || *end != '\0') continue;
    const time_t when = timegm(&parts);
    if (when == static_cast<time_t>(-1)) continue;
    return static_cast<Seconds>(when);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Seconds> ParseRetryAfter(std::string_view value, Seconds now) {
  const std::string_view text = base::Trimmed(value);
  if (auto delay = DeltaSeconds(text)) return delay;
  // Example: a date 30 s before now gives 0.
  if (auto when = HttpDate(text)) return std::max<Seconds>(0, *when - now);
  return std::nullopt;
}

Seconds CapRetryAfter(Seconds delay, bool plain_http) {
  return std::clamp<Seconds>(delay, 0, plain_http ? kMaxRetryAfterPlain : kMaxRetryAfter);
}

Seconds Backoff(unsigned failures, const Random& random) {
  Seconds ceiling = kBackoffMin;
  // Example: failures 1 gives ceiling 120, so a wait of 60 to 120; failures 6 doubles to 3840,
  // which is held at 3600.
  for (unsigned i = 0; i < failures && ceiling < kBackoffMax; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, kBackoffMax);
  return kBackoffMin +
         static_cast<Seconds>(random(static_cast<std::uint64_t>(ceiling - kBackoffMin)));
}

WaitDecision OnAskedToWait(std::optional<std::string_view> retry_after, bool plain_http,
                           unsigned failures, int tries, Seconds now, const Random& random) {
  WaitDecision decision;
  std::optional<Seconds> asked;
  if (retry_after) asked = ParseRetryAfter(*retry_after, now);
  decision.wait = asked ? CapRetryAfter(*asked, plain_http) : Backoff(failures, random);
  decision.not_before = now + decision.wait;
  // Example: Retry-After 300 gives wait 300 and a sleep of 300 to 330 while tries is below 4; 1200
  // only sets not_before.
  if (decision.wait <= kShortWait && tries < kMaxTries) {
    decision.in_run = true;
    decision.sleep = decision.wait + static_cast<Seconds>(random(kWaitJitter));
  }
  return decision;
}

Seconds StartShare(std::string_view identity, Seconds window) {
  if (window <= 0) return 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::uint64_t value = 0;
  if (EVP_Digest(identity.data(), identity.size(), digest, &size, EVP_sha256(), nullptr) == 1 &&
      size >= sizeof value) {
    std::memcpy(&value, digest, sizeof value);
  }
  // If hashing fails, value stays 0 and so does the share; otherwise the share is the first 8
  // digest bytes, in host byte order, modulo window.
  return static_cast<Seconds>(value % static_cast<std::uint64_t>(window));
}

}  // namespace update::schedule
