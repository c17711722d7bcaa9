// One exchange's signed response (docs/signing.md): the request's nonce, the trusted set started
// from the installed root and the kept trust state, the judgement of the package's head as soon
// as it has arrived (the signature object, the documents, the announced length and, when no
// release version is kept, the installed components' own versions), the gate every further
// object passes before it is unpacked, and the check that the objects are exactly the signed
// ones. Nothing of a package reaches a component before all of it has passed.
//
// Steps 1 and 5 to 8 of docs/signing.md section 10 are checked here by functions of their own,
// declared below in the document's order (several to some steps), each comment naming its step;
// steps 2 to 4 are trust::Refresh's (trust/refresh.h). The head of signed_response.cpp maps
// every step to its functions and to the gates of SignedResponse that call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "exchange/response_gates.h"
#include "kzo/deferred_log.h"
#include "kzo/object.h"
#include "kzo/package_head.h"
#include "trust/trusted_set.h"

namespace update {

// Step 1, before the signature object's data is read: the length of the package's head (its
// header and the signature object, data included), or 0 with `ec` (trust::error) when the
// package does not start with a signature object that can hold an envelope.
std::size_t CheckSignatureObject(const kzo::PackageHead& head, std::error_code& ec);
// Step 1, once the head has arrived: the signature object's data unpacked into `signature`,
// never past the envelope's bound.
void CheckEnvelope(const kzo::PackageHead& head, kzo::Object& signature, std::error_code& ec);

// Step 5: the package header's total length is the head's bytes after that header and the
// signed "objects_length".
void CheckLength(const kzo::PackageHead& head, const trust::Response& response,
                 std::error_code& ec);
// Step 5: the plain lengths the response lists come together to at most the budget of one
// package, kzo::PackageFormat::kMaxPlainSize (trust::error::Code::plain_budget), so that a package
// that could not be unpacked whole is refused before its objects are read. The parameter
// object is not listed and has a bound of its own (Spool::kMaxParamsSize) beside the budget.
void CheckPlainBudget(const trust::Response& response, std::error_code& ec);
// Step 5, asked after step 6: the free space where the listed objects go
// (error::Code::not_enough_space).
void CheckRoom(const std::vector<trust::Entry>& objects, const ObjectPlaces& places,
               std::error_code& ec);

// Step 6: only when no release version is kept, no listed object may be older than the version
// its component reports for the installed file (trust::error::Code::rollback).
void CheckInstalledVersions(bool release_version_kept, const std::vector<trust::Entry>& objects,
                            std::error_code& ec);

// What steps 7 and 8 know of the response's entries: each by object ID and version, with
// whether an object matched it, and how many objects of each ID and version have come.
struct ListedObjects {
  using Key = std::pair<std::string, std::string>;  // object ID, version
  std::multimap<Key, std::pair<const trust::Entry*, bool>> entries;
  std::map<Key, std::size_t> came;
  // Objects dropped as not signed past those that get lines of their own.
  uint32_t dropped_unlogged = 0;
};
// The entries of `objects` (which must outlive `listed`), none matched and none come yet.
void ListObjects(const std::vector<trust::Entry>& objects, ListedObjects& listed);

// Step 7, before an object is unpacked (kzo::ObjectGate's contract): false drops it. The
// signature object is passed over; the parameter object is unpacked unmatched; any other has
// come, and is admitted with its SHA-256 made and its plain length bounded by the longest of
// its entries while it has an entry left, else dropped with a line.
bool CheckObject(const kzo::Object& described, bool logged, ListedObjects& listed,
                 std::size_t& max_data_size, bool& digest, kzo::DeferredLog& log);
// Step 7, after the package is read: one line for the objects dropped as not signed that had
// no line of their own.
void ReportDropped(const ListedObjects& listed);
// Step 7, after the package is read: an unpacked object other than the parameter object
// matches an entry of its ID and version not matched yet, by plain length and SHA-256
// (trust::error::Code::not_released, object_mismatch).
void MatchObject(const kzo::Object& unpacked, ListedObjects& listed, std::error_code& ec);
// Step 7, for the parameter object the exchange reads (JudgeParameters): one that came longer
// than its store kept fails (std::errc::message_size), as a parameter text that long would.
void CheckParameterObject(const kzo::Object& params, std::error_code& ec);

// Step 8: every entry was matched by one object (trust::error::Code::object_missing).
void CheckCompleteness(const ListedObjects& listed, std::error_code& ec);

class SignedResponse final : public ResponseGates {
 public:
  static constexpr char kSignatureType[] = "VSIG";
  static constexpr char kSignatureID[] = "00000000VSIG00000";

  // A fresh nonce; the trusted set from the root at `installed_root` and the state at
  // `state_path` (the newer of the two roots). Fails when no root can be trusted.
  void Start(const std::string& installed_root, const std::string& state_path,
             std::error_code& ec) override;
  // The request's "Nonce" parameter: 32 random bytes in hex.
  const std::string& NonceText() const override { return nonce_text_; }
  // The request's "RootVersion" parameter: the version of the trusted root.
  uint32_t RootVersion() const override { return set_.TrustedRoot().version; }
  // Where the exchange writes the objects: the head's judgement then asks for their free space
  // (CheckRoom). Without it, no free space is asked for.
  void SetObjectPlaces(ObjectPlaces places) override { places_ = std::move(places); }

  // kzo::PackageGate: the head is the package header and the signature object; HeadLength is
  // CheckSignatureObject, JudgeHead the rest of step 1, steps 2 to 6 and ListObjects.
  std::size_t HeadLength(const kzo::PackageHead& head, std::error_code& ec) override;
  void JudgeHead(const kzo::PackageHead& head, std::error_code& ec) override;

  // kzo::ObjectGate, step 7 before an object is unpacked: CheckObject.
  bool Admit(const kzo::Object& described, bool logged, std::size_t& max_data_size,
             bool& digest, kzo::DeferredLog& log) override;

  // Steps 7 and 8 once the package is read: the unpacked objects are exactly the signed ones,
  // each listed object present once, with its signed length and SHA-256 (ReportDropped,
  // MatchObject, CheckCompleteness).
  void JudgeUnpacked(const std::vector<std::shared_ptr<kzo::Object>>& objects,
                     std::error_code& ec) override;
  // Step 7 for the parameter object the exchange reads: CheckParameterObject.
  void JudgeParameters(const kzo::Object& params, std::error_code& ec) const override {
    CheckParameterObject(params, ec);
  }
  // Keeps the trusted root, the release version and the response time for later runs.
  void Keep(std::error_code& ec) const override;

 private:
  trust::TrustedSet set_;
  std::string state_path_;
  std::optional<ObjectPlaces> places_;
  trust::Digest nonce_{};
  std::string nonce_text_;
  bool judged_ = false;
  // Whether the run keeps a release version; without one, no object may be older than the
  // installed version of its component.
  bool release_version_kept_ = false;
  ListedObjects listed_;
};

// The program's gates of each attempt: a fresh SignedResponse (the maker the program hands its
// run, entry.cpp).
std::unique_ptr<ResponseGates> MakeSignedResponse();

}  // namespace update
