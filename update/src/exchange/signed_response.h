// One exchange's signed response (docs/signing.md): the request's nonce, the trusted set started
// from the installed root and the kept trust state, the judgement of the package's head as soon
// as it has arrived (the signature object, the documents, the announced length and, when no
// release version is kept, the installed components' own versions), the gate every further
// object passes before it is unpacked, and the check that the objects are exactly the signed
// ones. Nothing of a package reaches a component before all of it has passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "transport/downloader.h"
#include "kzo/deferred_log.h"
#include "kzo/object.h"
#include "kzo/object_gate.h"
#include "kzo/package_gate.h"
#include "trust/trusted_set.h"

namespace update {

class SignedResponse final : public kzo::PackageGate, public kzo::ObjectGate {
 public:
  static constexpr char kInstalledRoot[] = "/opt/velkarin/root.envelope";
  static constexpr char kStatePath[] = "/var/lib/velkarin/trust.json";
  static constexpr char kSignatureType[] = "VSIG";
  static constexpr char kSignatureID[] = "00000000VSIG00000";

  // A fresh nonce; the trusted set from the root at `installed_root` and the state at
  // `state_path` (the newer of the two roots). Fails when no root can be trusted.
  void Start(const std::string& installed_root, const std::string& state_path,
             std::error_code& ec);
  // The request's "Nonce" parameter: 32 random bytes in hex.
  const std::string& NonceText() const { return nonce_text_; }
  // The request's "RootVersion" parameter: the version of the trusted root.
  uint32_t RootVersion() const { return set_.TrustedRoot().version; }
  // Called once the signed documents have passed, before any further object is read, with the
  // objects the response lists; its error refuses the package (a disk too full for them).
  using ObjectsCheck =
      std::function<void(const std::vector<trust::Entry>& objects, std::error_code& ec)>;
  void CheckObjectsFirst(ObjectsCheck check) { objects_first_ = std::move(check); }

  // kzo::PackageGate: the head is the package header and the signature object.
  std::size_t HeadLength(const char* package, std::size_t have, std::error_code& ec) override;
  void JudgeHead(const char* package, std::size_t size, std::error_code& ec) override;

  // kzo::ObjectGate: the signature object and objects the response does not list are skipped
  // (the latter with a line); a listed one is bounded by its signed length.
  bool Admit(const kzo::Object& described, bool logged, std::size_t& max_data_size,
             bool& digest, kzo::DeferredLog& log) override;

  // The unpacked objects are exactly the signed ones: each listed object present once, with its
  // signed length and SHA-256.
  void CheckObjects(const std::vector<std::shared_ptr<kzo::Object>>& objects,
                    std::error_code& ec);
  // Keeps the trusted root, the release version and the response time for later runs.
  void Keep(std::error_code& ec) const;

 private:
  trust::TrustedSet set_;
  std::string state_path_;
  ObjectsCheck objects_first_;
  trust::Digest nonce_{};
  std::string nonce_text_;
  bool judged_ = false;
  // Whether the run keeps no release version, so that no object may be older than the installed
  // version of its component.
  bool installed_floor_ = false;
  using Key = std::pair<std::string, std::string>;  // object ID, version
  // The listed objects by object ID and version, each with whether an object matched it, and
  // how many objects of each were admitted so far.
  std::multimap<Key, std::pair<const trust::Entry*, bool>> listed_;
  std::map<Key, size_t> admitted_;
  uint32_t dropped_unlogged_ = 0;
};

}  // namespace update
