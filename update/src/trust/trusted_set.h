// The trusted set: the documents that have passed, and the one rule by which each new document
// may enter. It starts from a root the caller trusts (installed with the program, or kept from
// an earlier run) and holds only what passed; every refusal is one log line naming the role,
// key ID, version or object, and an error of the "trust" category. The order in which one
// response's documents are handed to it is trust/refresh.h's.
//
// It keeps its own order, so that no caller can take a document against keys that were not yet
// final: the start, the root chain (UpdateRoot for each root, ended by CheckRootExpiry), the
// release, the response. Nothing comes before the start, no root after the chain has ended, no
// release before the chain has ended or after a response, no response before a release and
// none after a response; until a response is taken, a release may be replaced by another of no
// lower version. An update out of that order is refused with out_of_order and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include "trust/envelope.h"
#include "trust/metadata.h"

namespace update::trust {

class TrustedSet {
 public:
  // How far the signed response time may lie from the host clock.
  static constexpr int64_t kMaxClockSkew = 3600;

  // Starts from `root`, which must parse and carry a threshold of its own root keys' signatures.
  // `release_floor` is the lowest release version still accepted and `last_response_time` the
  // time of the last signed response accepted (0: none), both from earlier runs.
  void Start(const SignedDocument& root, uint32_t release_floor, int64_t last_response_time,
             std::error_code& ec);

  // The next root of a response's chain, in envelope order. Its signatures are counted against
  // the trusted root's root keys before it is parsed; its version must be above the chain's
  // root before it, and then stands as the chain's last; a version the trusted root already
  // has or passed is passed over; any other must be exactly the next, signed by a threshold of
  // the trusted root's root keys and of its own, and becomes the trusted root. Its expiry is
  // judged once the chain has ended (CheckRootExpiry).
  void UpdateRoot(const SignedDocument& doc, std::error_code& ec);
  // Ends the root chain when the trusted root has not expired.
  void CheckRootExpiry(int64_t host_now, std::error_code& ec);
  // The release: a threshold of the root's release keys (counted before it is parsed), not
  // expired, not rolled back (below the kept floor, or below a release this set already took).
  void UpdateRelease(const SignedDocument& doc, int64_t host_now, std::error_code& ec);
  // The response: a threshold of the root's response keys (counted before it is parsed), this
  // request's nonce, the release's version, a time within kMaxClockSkew of the host clock, not
  // expired, and every object it lists standing in the release as it is.
  void UpdateResponse(const SignedDocument& doc, const Digest& nonce, int64_t host_now,
                      std::error_code& ec);

  const Root& TrustedRoot() const { return root_; }
  const SignedDocument& TrustedRootDocument() const { return root_document_; }
  uint32_t ReleaseFloor() const { return release_floor_; }
  int64_t LastResponseTime() const { return last_response_time_; }
  const std::optional<Release>& TrustedRelease() const { return release_; }
  const std::optional<Response>& TrustedResponse() const { return response_; }

 private:
  // Where the set stands in its order.
  enum class Stage {
    kNone,        // not started: nothing is trusted
    kRoots,       // started: the roots of the chain may come
    kChainEnded,  // the trusted root is final and has not expired: a release may come
    kRelease,     // a release taken: a response (or a newer release) may come
    kResponse,    // a response taken: nothing more may come
  };

  // The moment expiry is judged against: the later of the host clock and the last signed
  // response time, so that a clock set back does not revive an expired document.
  int64_t Now(int64_t host_now) const;
  // The response is fresh: its signed time within kMaxClockSkew of the host clock either way,
  // and it has not expired.
  bool IsFresh(const Response& response, int64_t host_now, std::error_code& ec) const;
  // Every object the response lists stands in the trusted release with the same ID, version,
  // length and SHA-256.
  bool ListsReleasedObjects(const Response& response, std::error_code& ec) const;

  Stage stage_ = Stage::kNone;
  Root root_;
  SignedDocument root_document_;
  // The version of the last root of the chain so far, whether passed over or taken (0 before
  // the first): each next one must be above it.
  uint32_t chain_version_ = 0;
  uint32_t release_floor_ = 0;
  int64_t last_response_time_ = 0;
  std::optional<Release> release_;
  std::optional<Response> response_;
};

}  // namespace update::trust
