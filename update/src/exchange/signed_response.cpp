// What the client checks on a signed response, step by step as docs/signing.md section 10 ("The
// order of checks") numbers them; the functions of steps 1 and 5 to 8 follow here in that order,
// then SignedResponse, whose gates call them: the push reader asks the head gate (HeadLength,
// JudgeHead) and the object gate (Admit) as the package arrives, the exchange asks
// JudgeUnpacked once it is read.
//
//   1. Envelope            CheckSignatureObject (HeadLength): the signature object heads the
//                          package and its stored length fits the envelope's bound, before its
//                          data is read; CheckEnvelope (JudgeHead): its data unpacked within that
//                          bound. trust::Refresh then reads the envelope (trust::ReadEnvelope,
//                          trust/envelope.cpp).
//   2. Root chain          trust::Refresh (trust/refresh.cpp), from JudgeHead:
//                          TrustedSet::UpdateRoot for each root in envelope order, then
//                          TrustedSet::CheckRootExpiry.
//   3. Release             TrustedSet::UpdateRelease, from trust::Refresh.
//   4. Response            TrustedSet::UpdateResponse, from trust::Refresh.
//   5. Length              From JudgeHead. CheckLength: the announced total length.
//                          CheckPlainBudget: the listed plain lengths within the budget of one
//                          package, so that no object is cut for want of it after the package
//                          has arrived. CheckRoom: the free space for the listed objects in the
//                          work area and in each folder where their components install them
//                          (compared by exchange/free_space.h), asked after step 6: a disk too
//                          full ends the whole run, so a package that its versions refuse fails
//                          as such and leaves the next server its turn.
//   6. Installed versions  CheckInstalledVersions, from JudgeHead (the versions read and compared
//                          by exchange/installed_floor.h).
//   7. Objects             ListObjects, once JudgeHead has passed: the entries steps 7 and 8
//                          count. CheckObject (Admit): each object by its header before it is
//                          unpacked, dropped or admitted with its bound. The bound is only decided
//                          here: the reader (kzo/package_reader.cpp) refuses an object whose
//                          stored length alone passes it, and kzo::ObjectDecoder
//                          (kzo/object_decoder.cpp) cuts the object at it while its bytes are
//                          inflated. The reader drops an object whose header checksum fails
//                          before CheckObject is asked, so that it uses up no entry, and unpacks
//                          at most kzo::PackageFormat::kMaxObjects objects. ReportDropped,
//                          MatchObject (JudgeUnpacked) once the package is read: each unpacked
//                          object against an entry not matched yet. CheckParameterObject
//                          (JudgeParameters): the parameter object within the bound its store
//                          kept, asked by the exchange of the last one alone, the one it reads
//                          (zrv.cpp; its spool holds one text at a time).
//   8. Completeness        CheckCompleteness, from JudgeUnpacked.

#include "exchange/signed_response.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "exchange/free_space.h"
#include "exchange/installed_floor.h"
#include "exchange/trust_state.h"
#include "kzo/error.h"
#include "kzo/object_decoder.h"
#include "kzo/package_format.h"
#include "trust/error.h"
#include "trust/json_reader.h"
#include "trust/refresh.h"
#include "vlkc_log.h"

namespace update {

namespace {

using trust::error::Code;

int64_t HostNow() { return static_cast<int64_t>(std::time(nullptr)); }

bool ReadRootFile(const std::string& path, trust::SignedDocument& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes.size() > trust::Envelope::kMaxSize) return false;
  }
  trust::Envelope envelope;
  std::error_code ec;
  trust::ReadEnvelope(bytes, 1, envelope, ec);
  if (ec || envelope.documents.size() != 1) return false;
  out = std::move(envelope.documents[0]);
  return true;
}

// The envelope's bound named as an object's signed length is: refused by the signature object's
// stored length alone, or cut while it was unpacked.
void EnvelopeTooLong(uint64_t stored, bool cut) {
  const auto bound = static_cast<unsigned long long>(trust::Envelope::kMaxSize);
  if (cut) {
    VLKC_LOG(VLKC_LOG_ERROR,
             "Refused package: signature object %s: cut at the envelope's bound of %llu bytes "
             "(%llu stored bytes announced)",
             SignedResponse::kSignatureID, bound, static_cast<unsigned long long>(stored));
  } else {
    VLKC_LOG(VLKC_LOG_ERROR,
             "Refused package: signature object %s: %llu stored bytes announced, longer than the "
             "envelope's bound of %llu bytes",
             SignedResponse::kSignatureID, static_cast<unsigned long long>(stored), bound);
  }
}

bool IsSignatureObject(const kzo::Object& object) {
  return object.Type() == SignedResponse::kSignatureType &&
         object.ID() == SignedResponse::kSignatureID;
}

}  // namespace

std::size_t CheckSignatureObject(const kzo::PackageHead& head, std::error_code& ec) {
  ec.clear();
  using FirstHeader = kzo::PackageHead::FirstHeader;
  if (head.FirstState() == FirstHeader::kBroken) {
    // Its type cannot be trusted either: the checksum is the cause to name.
    VLKC_LOG(VLKC_LOG_ERROR,
             "Refused package: no signature object (%s) at its head: the first object's header "
             "checksum does not match",
             SignedResponse::kSignatureID);
    ec = Code::no_envelope;
    return 0;
  }
  const kzo::Object& signature = head.First();
  if (head.FirstState() == FirstHeader::kCut || !IsSignatureObject(signature)) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused package: no signature object (%s) at its head",
             SignedResponse::kSignatureID);
    ec = Code::no_envelope;
    return 0;
  }
  const uint64_t offset = signature.DataOffset();
  const uint64_t length = signature.StoredLength();
  // Stored data is the plain envelope at most, enciphered (a block more) or compressed.
  const uint64_t most = trust::Envelope::kMaxSize + 64;
  if (length > most) {
    EnvelopeTooLong(length, false);
    ec = Code::bad_envelope;
    return 0;
  }
  if (offset != kzo::ObjectFormat::kHeaderSize) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused package: its signature object holds %llu bytes at %llu",
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
    ec = Code::bad_envelope;
    return 0;
  }
  return static_cast<std::size_t>(kzo::PackageFormat::kHeaderSize + offset + length);
}

void CheckEnvelope(const kzo::PackageHead& head, kzo::Object& signature, std::error_code& ec) {
  head.UnpackFirst(signature, trust::Envelope::kMaxSize, ec);
  if (ec == kzo::error::Code::data_too_long) {
    const kzo::Object& described = head.First();
    const bool cut = kzo::ObjectDecoder::LeastPlainSize(described.Flags(),
                                                        described.StoredLength()) <=
                     trust::Envelope::kMaxSize;
    EnvelopeTooLong(described.StoredLength(), cut);
    ec = Code::bad_envelope;
    return;
  }
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused package: its signature object does not unpack: %s",
             ec.message().c_str());
    ec = Code::bad_envelope;
  }
}

void CheckLength(const kzo::PackageHead& head, const trust::Response& response,
                 std::error_code& ec) {
  ec.clear();
  const uint64_t announced = head.TotalLength();
  const uint64_t signed_total =
      (head.Size() - kzo::PackageFormat::kHeaderSize) + response.objects_length;
  if (announced != signed_total) {
    VLKC_LOG(VLKC_LOG_ERROR,
             "Refused package: it announces %llu bytes, the signed response version %u %llu",
             static_cast<unsigned long long>(announced), response.version,
             static_cast<unsigned long long>(signed_total));
    ec = Code::total_length;
  }
}

void CheckPlainBudget(const trust::Response& response, std::error_code& ec) {
  ec.clear();
  // At most 1024 entries of lengths up to 1 GiB: the sum cannot overflow.
  uint64_t listed = 0;
  for (const trust::Entry& entry : response.objects) listed += entry.length;
  if (listed <= kzo::PackageFormat::kMaxPlainSize) return;
  VLKC_LOG(VLKC_LOG_ERROR,
           "Refused package: the objects the signed response version %u lists come to %llu bytes "
           "of plain data, past the budget of %llu bytes of one package",
           response.version, static_cast<unsigned long long>(listed),
           static_cast<unsigned long long>(kzo::PackageFormat::kMaxPlainSize));
  ec = Code::plain_budget;
}

void CheckRoom(const std::vector<trust::Entry>& objects, const ObjectPlaces& places,
               std::error_code& ec) {
  CheckRoomForObjects(objects, places.work_area, places.install_place, ec);
}

void CheckInstalledVersions(bool release_version_kept, const std::vector<trust::Entry>& objects,
                            std::error_code& ec) {
  ec.clear();
  // A kept release version governs: the maker may release an older component again.
  if (release_version_kept) return;
  CheckInstalledFloor(objects, InstalledVersionText, ec);
}

void ListObjects(const std::vector<trust::Entry>& objects, ListedObjects& listed) {
  listed.entries.clear();
  listed.came.clear();
  for (const auto& entry : objects) {
    listed.entries.emplace(ListedObjects::Key{entry.id, entry.version},
                           std::make_pair(&entry, false));
  }
}

bool CheckObject(const kzo::Object& described, bool logged, ListedObjects& listed,
                 std::size_t& max_data_size, bool& digest, kzo::DeferredLog& log) {
  if (IsSignatureObject(described)) return false;
  // The parameter object installs nothing; its bytes are counted in the signed length.
  if (described.Type() == "KZOR") return true;
  const ListedObjects::Key key{described.ID(), described.Version()};
  const auto [first, last] = listed.entries.equal_range(key);
  const size_t entries = static_cast<size_t>(std::distance(first, last));
  size_t& came = listed.came[key];
  if (came >= entries) {
    if (logged) {
      KZO_LOG_LATER(log, VLKC_LOG_WARNING, "Dropped object %s version %s: not in the signed response",
              key.first.c_str(), key.second.c_str());
    } else {
      ++listed.dropped_unlogged;
    }
    return false;
  }
  ++came;
  digest = true;
  uint64_t longest = 0;
  for (auto it = first; it != last; ++it) longest = std::max(longest, it->second.first->length);
  // The decoder cuts the object here while it inflates it.
  max_data_size = static_cast<std::size_t>(std::min<uint64_t>(max_data_size, longest));
  return true;
}

void ReportDropped(const ListedObjects& listed) {
  if (listed.dropped_unlogged == 0) return;
  VLKC_LOG(VLKC_LOG_WARNING, "Dropped objects not in the signed response past the first %u: %u",
           static_cast<unsigned>(kzo::PackageFormat::kMaxObjectsLogged), listed.dropped_unlogged);
}

void MatchObject(const kzo::Object& unpacked, ListedObjects& listed, std::error_code& ec) {
  ec.clear();
  if (unpacked.Type() == "KZOR") return;
  const ListedObjects::Key key{unpacked.ID(), unpacked.Version()};
  const auto [first, last] = listed.entries.equal_range(key);
  for (auto it = first; it != last; ++it) {
    const trust::Entry& e = *it->second.first;
    if (!it->second.second && e.length == unpacked.DataSize() &&
        e.sha256 == unpacked.DataDigest()) {
      it->second.second = true;
      return;
    }
  }
  VLKC_LOG(VLKC_LOG_ERROR,
           "Refused package: object %s version %s differs from the signed one (%llu bytes, "
           "SHA-256 %s)",
           key.first.c_str(), key.second.c_str(),
           static_cast<unsigned long long>(unpacked.DataSize()),
           trust::ToHex(unpacked.DataDigest()).c_str());
  ec = first == last ? Code::not_released : Code::object_mismatch;
}

void CheckParameterObject(const kzo::Object& params, std::error_code& ec) {
  ec.clear();
  // Only the start of a parameter text past its bound is kept: its parse fails as one that long.
  if (params.DataSize() > params.Data().size()) ec = std::make_error_code(std::errc::message_size);
}

void CheckCompleteness(const ListedObjects& listed, std::error_code& ec) {
  ec.clear();
  for (const auto& [key, entry] : listed.entries) {
    if (!entry.second) {
      VLKC_LOG(VLKC_LOG_ERROR,
               "Refused package: signed object %s version %s is missing or did not unpack",
               trust::Escaped(key.first).c_str(), trust::Escaped(key.second).c_str());
      ec = Code::object_missing;
      return;
    }
  }
}

void SignedResponse::Start(const std::string& installed_root, const std::string& state_path,
                           std::error_code& ec) {
  ec.clear();
  state_path_ = state_path;
  if (RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to make the request's nonce");
    ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    return;
  }
  nonce_text_ = trust::ToHex(nonce_);

  trust::SignedDocument installed;
  if (!ReadRootFile(installed_root, installed)) {
    VLKC_LOG(VLKC_LOG_ERROR, "No trusted root: %s cannot be read as a root envelope",
             installed_root.c_str());
    ec = Code::no_root;
    return;
  }
  const trust::TrustState state = LoadTrustState(state_path);
  release_version_kept_ = state.release_version != 0;
  set_.Start(installed, state.release_version, state.response_time, ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "No trusted root: %s is not signed by its own root keys",
             installed_root.c_str());
    ec = Code::no_root;
    return;
  }
  // The kept root stands only when it is newer than the installed one and holds on its own.
  if (state.has_root) {
    trust::Root kept;
    std::error_code parse_ec;
    trust::ParseRoot(state.root.payload, kept, parse_ec);
    if (!parse_ec && kept.version > set_.TrustedRoot().version) {
      trust::TrustedSet from_state;
      std::error_code state_ec;
      from_state.Start(state.root, state.release_version, state.response_time, state_ec);
      if (!state_ec) set_ = std::move(from_state);
    }
  }
}

std::size_t SignedResponse::HeadLength(const kzo::PackageHead& head, std::error_code& ec) {
  return CheckSignatureObject(head, ec);
}

void SignedResponse::JudgeHead(const kzo::PackageHead& head, std::error_code& ec) {
  kzo::Object signature;
  CheckEnvelope(head, signature, ec);
  // Steps 1 (the envelope read) to 4.
  if (!ec) trust::Refresh(signature.Data(), nonce_, HostNow(), set_, ec);
  if (ec) return;
  const trust::Response& response = *set_.TrustedResponse();
  CheckLength(head, response, ec);
  if (!ec) CheckPlainBudget(response, ec);
  if (!ec) CheckInstalledVersions(release_version_kept_, response.objects, ec);
  if (!ec && places_) CheckRoom(response.objects, *places_, ec);
  if (ec) return;
  ListObjects(response.objects, listed_);
  judged_ = true;
}

bool SignedResponse::Admit(const kzo::Object& described, bool logged,
                           std::size_t& max_data_size, bool& digest, kzo::DeferredLog& log) {
  return CheckObject(described, logged, listed_, max_data_size, digest, log);
}

void SignedResponse::JudgeUnpacked(const std::vector<std::shared_ptr<kzo::Object>>& objects,
                                   std::error_code& ec) {
  ec.clear();
  ReportDropped(listed_);
  if (!judged_) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused package: its signed head was not judged");
    ec = Code::no_envelope;
    return;
  }
  for (auto& [key, entry] : listed_.entries) entry.second = false;
  for (const auto& object : objects) {
    MatchObject(*object, listed_, ec);
    if (ec) return;
  }
  CheckCompleteness(listed_, ec);
}

std::unique_ptr<ResponseGates> MakeSignedResponse() {
  return std::make_unique<SignedResponse>();
}

void SignedResponse::Keep(std::error_code& ec) const {
  trust::TrustState state;
  state.has_root = true;
  state.root = set_.TrustedRootDocument();
  state.release_version =
      set_.TrustedRelease() ? set_.TrustedRelease()->version : set_.ReleaseFloor();
  state.response_time = std::max(
      set_.LastResponseTime(), set_.TrustedResponse() ? set_.TrustedResponse()->time : int64_t{0});
  SaveTrustState(state_path_, state, ec);
}

}  // namespace update
