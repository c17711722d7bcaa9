#include "exchange/signed_response.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include "exchange/installed_floor.h"
#include "kzo/error.h"
#include "kzo/object_decoder.h"
#include "kzo/package.h"
#include "kzo/wire.h"
#include "trust/error.h"
#include "trust/json_reader.h"
#include "trust/state.h"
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

}  // namespace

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
  const trust::TrustState state = trust::LoadState(state_path);
  // No release version kept: the installed components' versions are the floor (JudgeHead).
  installed_floor_ = state.release_version == 0;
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

std::size_t SignedResponse::HeadLength(const char* package, std::size_t have,
                                       std::error_code& ec) {
  ec.clear();
  const std::size_t first = kzo::Package::kHeaderSize;
  kzo::Object described;
  if (have < first + kzo::Object::kHeaderSize ||
      !described.ReadHeader(reinterpret_cast<const kzo::object_hdr*>(package + first)) ||
      described.Type() != kSignatureType || described.ID() != kSignatureID) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused package: no signature object (%s) at its head",
             kSignatureID);
    ec = Code::no_envelope;
    return 0;
  }
  const char* h = package + first;
  const uint64_t offset = kzo::wire::Load32(h + offsetof(kzo::object_hdr, data_offset));
  const uint64_t length = kzo::wire::Load32(h + offsetof(kzo::object_hdr, data_length));
  // Stored data is the plain envelope at most, enciphered (a block more) or compressed.
  const uint64_t most = trust::Envelope::kMaxSize + 64;
  if (length > most) {
    EnvelopeTooLong(length, false);
    ec = Code::bad_envelope;
    return 0;
  }
  if (offset != kzo::Object::kHeaderSize) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused package: its signature object holds %llu bytes at %llu",
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
    ec = Code::bad_envelope;
    return 0;
  }
  return static_cast<std::size_t>(first + offset + length);
}

void SignedResponse::JudgeHead(const char* package, std::size_t size, std::error_code& ec) {
  ec.clear();
  kzo::Object signature;
  signature.Unpack(reinterpret_cast<const kzo::object_hdr*>(package + kzo::Package::kHeaderSize),
                   ec, trust::Envelope::kMaxSize, false);
  if (ec == kzo::error::Code::data_too_long) {
    const char* h = package + kzo::Package::kHeaderSize;
    const uint64_t stored = kzo::wire::Load32(h + offsetof(kzo::object_hdr, data_length));
    const int flags = static_cast<int>(kzo::wire::Load32(h + offsetof(kzo::object_hdr, flags)));
    const bool cut =
        kzo::ObjectDecoder::LeastPlainSize(flags, stored) <= trust::Envelope::kMaxSize;
    EnvelopeTooLong(stored, cut);
    ec = Code::bad_envelope;
    return;
  }
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused package: its signature object does not unpack: %s",
             ec.message().c_str());
    ec = Code::bad_envelope;
    return;
  }
  trust::Refresh(signature.Data(), nonce_, HostNow(), set_, ec);
  if (ec) return;
  const trust::Response& response = *set_.TrustedResponse();
  const uint64_t announced = kzo::wire::Load32(package + offsetof(kzo::package_hdr, total_length));
  const uint64_t signed_total = (size - kzo::Package::kHeaderSize) + response.objects_length;
  if (announced != signed_total) {
    VLKC_LOG(VLKC_LOG_ERROR,
             "Refused package: it announces %llu bytes, the signed response version %u %llu",
             static_cast<unsigned long long>(announced), response.version,
             static_cast<unsigned long long>(signed_total));
    ec = Code::total_length;
    return;
  }
  if (installed_floor_) {
    CheckInstalledFloor(response.objects, InstalledVersionText, ec);
    if (ec) return;
  }
  if (objects_first_) {
    objects_first_(response.objects, ec);
    if (ec) return;
  }
  listed_.clear();
  admitted_.clear();
  for (const auto& entry : response.objects) {
    listed_.emplace(Key{entry.id, entry.version}, std::make_pair(&entry, false));
  }
  judged_ = true;
}

bool SignedResponse::Admit(const kzo::Object& described, bool logged,
                           std::size_t& max_data_size, bool& digest, kzo::DeferredLog& log) {
  if (described.Type() == kSignatureType && described.ID() == kSignatureID) return false;
  // The parameter object installs nothing; its bytes are counted in the signed length.
  if (described.Type() == "KZOR") return true;
  const Key key{described.ID(), described.Version()};
  const auto [first, last] = listed_.equal_range(key);
  const size_t listed = static_cast<size_t>(std::distance(first, last));
  size_t& admitted = admitted_[key];
  if (admitted >= listed) {
    if (logged) {
      KZO_LOG_LATER(log, VLKC_LOG_WARNING, "Dropped object %s version %s: not in the signed response",
              key.first.c_str(), key.second.c_str());
    } else {
      ++dropped_unlogged_;
    }
    return false;
  }
  ++admitted;
  digest = true;
  uint64_t longest = 0;
  for (auto it = first; it != last; ++it) longest = std::max(longest, it->second.first->length);
  max_data_size = static_cast<std::size_t>(std::min<uint64_t>(max_data_size, longest));
  return true;
}

void SignedResponse::CheckObjects(const std::vector<std::shared_ptr<kzo::Object>>& objects,
                                  std::error_code& ec) {
  ec.clear();
  if (dropped_unlogged_ > 0) {
    VLKC_LOG(VLKC_LOG_WARNING, "Dropped objects not in the signed response past the first %u: %u",
             static_cast<unsigned>(kzo::Package::kMaxObjectsLogged), dropped_unlogged_);
  }
  if (!judged_) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused package: its signed head was not judged");
    ec = Code::no_envelope;
    return;
  }
  for (auto& [key, entry] : listed_) entry.second = false;
  for (const auto& object : objects) {
    if (object->Type() == "KZOR") continue;
    const Key key{object->ID(), object->Version()};
    const auto [first, last] = listed_.equal_range(key);
    auto match = last;
    for (auto it = first; it != last && match == last; ++it) {
      const trust::Entry& e = *it->second.first;
      if (!it->second.second && e.length == object->DataSize() &&
          e.sha256 == object->DataDigest()) {
        match = it;
      }
    }
    if (match == last) {
      VLKC_LOG(VLKC_LOG_ERROR,
               "Refused package: object %s version %s differs from the signed one (%llu bytes, "
               "SHA-256 %s)",
               key.first.c_str(), key.second.c_str(),
               static_cast<unsigned long long>(object->DataSize()),
               trust::ToHex(object->DataDigest()).c_str());
      ec = first == last ? Code::not_released : Code::object_mismatch;
      return;
    }
    match->second.second = true;
  }
  for (const auto& [key, entry] : listed_) {
    if (!entry.second) {
      VLKC_LOG(VLKC_LOG_ERROR,
               "Refused package: signed object %s version %s is missing or did not unpack",
               trust::Escaped(key.first).c_str(), trust::Escaped(key.second).c_str());
      ec = Code::object_missing;
      return;
    }
  }
}

void SignedResponse::Keep(std::error_code& ec) const {
  trust::TrustState state;
  state.has_root = true;
  state.root = set_.TrustedRootDocument();
  state.release_version =
      set_.TrustedRelease() ? set_.TrustedRelease()->version : set_.ReleaseFloor();
  state.response_time = std::max(
      set_.LastResponseTime(), set_.TrustedResponse() ? set_.TrustedResponse()->time : int64_t{0});
  trust::SaveState(state_path_, state, ec);
}

}  // namespace update
