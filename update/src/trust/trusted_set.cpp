/*
 * Holds the trusted root, release and response of one refresh, and takes each document only in
 * order. The order is Start (kRoots), UpdateRoot any number of times, CheckRootExpiry
 * (kChainEnded), UpdateRelease (kRelease), then UpdateResponse (kResponse). Every update counts
 * signatures against the currently trusted root before it parses the payload. Each refusal logs
 * one line and sets ec. Expiry is judged by Now, which never falls behind the last response time
 * given to Start.
 */
#include "trust/trusted_set.h"

#include <algorithm>
#include <string>
#include <vector>

#include "trust/error.h"
#include "trust/json_reader.h"
#include "trust/signatures.h"
#include "utc_time.h"
#include "vlkc_log.h"

namespace update::trust {

namespace {

constexpr char kNotStarted[] = "no trusted root to start from";
constexpr char kResponseTaken[] = "a response was already taken";

// An update out of the set's order: one line, and nothing of the set changes.
void OutOfOrder(const char* role, const char* why, std::error_code& ec) {
  VLKC_LOG(VLKC_LOG_ERROR, "Refused %s: %s", role, why);
  ec = error::Code::out_of_order;
}

bool Expired(const char* role, uint32_t version, int64_t expires, int64_t now,
             std::error_code& ec) {
  // Expiry includes its own second: with expires 1000, now 1000 passes and 1001 is refused.
  if (now <= expires) return false;
  VLKC_LOG(VLKC_LOG_ERROR, "Refused %s version %u: expired on %s (now %s)", role, version,
           base::FormatUtcTime(expires).c_str(), base::FormatUtcTime(now).c_str());
  ec = error::Code::expired;
  return true;
}

std::string RootName(uint32_t version) { return "root version " + std::to_string(version); }

}  // namespace

// For example, host 900 and last response 1000 give 1000, so a document that expired at 950 stays
// expired.
int64_t TrustedSet::Now(int64_t host_now) const {
  return std::max(host_now, last_response_time_);
}

void TrustedSet::Start(const SignedDocument& root, uint32_t release_floor,
                       int64_t last_response_time, std::error_code& ec) {
  ec.clear();
  // The root to start from is the program's own (installed or kept): its keys are in it.
  Root parsed;
  // The starting root must meet its own root threshold with its own keys. Any refusal returns
  // before the set changes.
  ParseRoot(root.payload, parsed, ec);
  if (ec) return;
  if (!MeetsThreshold(root, parsed, parsed.root, RootName(parsed.version), "root", ec)) return;
  root_ = std::move(parsed);
  root_document_ = root;
  // Zero lets the first root of the next chain have any version from 1.
  chain_version_ = 0;
  release_floor_ = release_floor;
  last_response_time_ = last_response_time;
  release_.reset();
  response_.reset();
  stage_ = Stage::kRoots;
}

void TrustedSet::UpdateRoot(const SignedDocument& doc, std::error_code& ec) {
  ec.clear();
  if (stage_ != Stage::kRoots) {
    OutOfOrder("root", stage_ == Stage::kNone ? kNotStarted : "the root chain has ended", ec);
    return;
  }
  // The trusted keys are asked before anything of the document is parsed; one they did not
  // sign is read for its version alone, to tell a root already passed from a forged next one.
  const SignatureCount count = CountSignatures(doc, root_, root_.root);
  const bool trusted_signed = count.valid >= root_.root.threshold;
  Root next;
  uint32_t version = 0;
  if (trusted_signed) {
    ParseRoot(doc.payload, next, ec);
    version = next.version;
  } else {
    ReadVersion(doc.payload, "root", version, ec);
  }
  if (ec) return;
  // Versions in one chain must rise strictly, so 3, 4, 4 is refused at the second 4.
  // chain_version_ is raised even for a root that is then passed over or refused.
  if (version <= chain_version_) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused root version %u: root version %u came before it",
             version, chain_version_);
    ec = error::Code::root_version;
    return;
  }
  chain_version_ = version;
  // A server may send the chain from any version up: what this client already trusts is
  // passed over.
  if (version <= root_.version) {
    // For example, with version 5 trusted, a chain 3, 4, 5, 6 passes over 3 to 5, even ones
    // today's keys did not sign, and then checks 6.
    VLKC_LOG(VLKC_LOG_DEBUG, "Passed over root version %u: the trusted root is version %u",
             version, root_.version);
    return;
  }
  if (!trusted_signed) {
    // Here count is already below the threshold, so this only logs and sets threshold.
    MeetsThreshold(count, root_, root_.root, RootName(version), "root", ec);
    return;
  }
  // Rotation goes one version at a time: with 5 trusted, 7 is refused.
  if (version != root_.version + 1) {
    VLKC_LOG(VLKC_LOG_ERROR,
             "Refused root version %u: the trusted root is version %u, and a newer root must be "
             "its version + 1 (%u)",
             version, root_.version, root_.version + 1);
    ec = error::Code::root_version;
    return;
  }
  // Both the keys that were trusted and the keys that will be must agree to the rotation.
  if (!MeetsThreshold(doc, next, next.root, RootName(version), "root", ec)) return;
  // Later roots of the chain are counted against these new keys.
  root_ = std::move(next);
  root_document_ = doc;
}

void TrustedSet::CheckRootExpiry(int64_t host_now, std::error_code& ec) {
  ec.clear();
  if (stage_ == Stage::kNone) {
    OutOfOrder("root", kNotStarted, ec);
    return;
  }
  if (Expired("root", root_.version, root_.expires, Now(host_now), ec)) return;
  // Only kRoots advances; in a later stage this only checks expiry.
  if (stage_ == Stage::kRoots) stage_ = Stage::kChainEnded;
}

void TrustedSet::UpdateRelease(const SignedDocument& doc, int64_t host_now,
                               std::error_code& ec) {
  ec.clear();
  if (stage_ == Stage::kNone) {
    OutOfOrder("release", kNotStarted, ec);
    return;
  }
  if (stage_ == Stage::kRoots) {
    OutOfOrder("release", "the root chain has not ended", ec);
    return;
  }
  if (stage_ == Stage::kResponse) {
    OutOfOrder("release", kResponseTaken, ec);
    return;
  }
  // Verified before it is parsed.
  if (!MeetsThreshold(doc, root_, root_.release, "release document", "release", ec)) return;
  Release release;
  ParseRelease(doc.payload, release, ec);
  if (ec) return;
  // A release this set already took is a floor as well as the kept one.
  const uint32_t floor = release_ ? std::max(release_floor_, release_->version) : release_floor_;
  // A version equal to the floor is taken: with floor 7, release 7 passes and 6 is a rollback.
  if (release.version < floor) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused release version %u: version %u was accepted before",
             release.version, floor);
    ec = error::Code::rollback;
    return;
  }
  if (Expired("release", release.version, release.expires, Now(host_now), ec)) return;
  release_ = std::move(release);
  // A second release before any response may replace the first, under a floor that includes the
  // first one's version.
  stage_ = Stage::kRelease;
}

void TrustedSet::UpdateResponse(const SignedDocument& doc, const Digest& nonce,
                                int64_t host_now, std::error_code& ec) {
  ec.clear();
  // release_ holds a value in this stage, since kRelease is set only together with it.
  if (stage_ != Stage::kRelease) {
    OutOfOrder("response",
               stage_ == Stage::kNone       ? kNotStarted
               : stage_ == Stage::kResponse ? kResponseTaken
                                            : "no trusted release before it",
               ec);
    return;
  }
  if (!MeetsThreshold(doc, root_, root_.response, "response document", "response", ec)) return;
  Response response;
  ParseResponse(doc.payload, response, ec);
  if (ec) return;
  // The nonce ties the response to this request, so a response made for another request is
  // refused.
  if (response.nonce != nonce) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused response version %u: made for nonce %s, not this request's",
             response.version, ToHex(response.nonce).c_str());
    ec = error::Code::nonce;
    return;
  }
  if (response.release_version != release_->version) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused response version %u: made for release version %u, not %u",
             response.version, response.release_version, release_->version);
    ec = error::Code::other_release;
    return;
  }
  if (!IsFresh(response, host_now, ec) || !ListsReleasedObjects(response, ec)) return;
  response_ = std::move(response);
  stage_ = Stage::kResponse;
}

// The signed time must lie within kMaxClockSkew of the raw host clock on either side, bounds
// included; only expiry uses Now.
bool TrustedSet::IsFresh(const Response& response, int64_t host_now, std::error_code& ec) const {
  if (response.time > host_now + kMaxClockSkew) {
    VLKC_LOG(VLKC_LOG_ERROR,
             "Refused response version %u: the host clock (%s) is %lld seconds behind the "
             "signed response time %s",
             response.version, base::FormatUtcTime(host_now).c_str(),
             static_cast<long long>(response.time - host_now),
             base::FormatUtcTime(response.time).c_str());
    ec = error::Code::clock;
    return false;
  }
  if (response.time < host_now - kMaxClockSkew) {
    VLKC_LOG(VLKC_LOG_ERROR,
             "Refused response version %u: signed at %s, %lld seconds before the host clock (%s)",
             response.version, base::FormatUtcTime(response.time).c_str(),
             static_cast<long long>(host_now - response.time),
             base::FormatUtcTime(host_now).c_str());
    ec = error::Code::clock;
    return false;
  }
  return !Expired("response", response.version, response.expires, Now(host_now), ec);
}

// Each listed object must equal some release entry in all four fields, and an empty list passes.
// Each entry is found by a linear search.
bool TrustedSet::ListsReleasedObjects(const Response& response, std::error_code& ec) const {
  for (const auto& entry : response.objects) {
    const auto released = std::find_if(
        release_->objects.begin(), release_->objects.end(), [&entry](const Entry& r) {
          return r.id == entry.id && r.version == entry.version && r.length == entry.length &&
                 r.sha256 == entry.sha256;
        });
    if (released == release_->objects.end()) {
      VLKC_LOG(VLKC_LOG_ERROR,
               "Refused response version %u: object %s version %s is not in release version %u",
               response.version, Escaped(entry.id).c_str(), Escaped(entry.version).c_str(),
               release_->version);
      ec = error::Code::not_released;
      return false;
    }
  }
  return true;
}

}  // namespace update::trust
