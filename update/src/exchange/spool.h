// The spool of one exchange: the plain data of the objects a response carries, each in a file of
// a directory of the exchange's own under the work area, until the components move them away.
// Memory does not grow with the response, and staging needs no copy of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "kzo/object.h"
#include "kzo/package_format.h"
#include "kzo/package_reader.h"
#include "kzo/params.h"
#include "unique_fd.h"

namespace update {

class Spool final : public kzo::ObjectStore {
 public:
  // The spool keeps a parameter object's text in memory, up to the parameter text's own bound
  // and the "\r\n\r\n" that ends it.
  static constexpr size_t kMaxParamsSize = kzo::Params::kMaxTextSize + 4;
  // The plain data the spool takes of one package: the signed objects' budget, which their
  // signed lengths are held to before any is read, and beside it the parameter object's own
  // bound, so that the parameter object leaves an object of the whole budget uncut.
  static constexpr size_t kMaxPlainSize = kzo::PackageFormat::kMaxPlainSize + kMaxParamsSize;

  Spool() = default;
  // Removes the spool with everything in it.
  ~Spool() override;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // A fresh directory of its own under `area` ("spool-" and a random part, 0700), held open and
  // locked for the spool's whole life, so that RemoveLeftOvers of another run leaves it alone.
  // An area that is a link, another user's or writable by others is refused. A spool already
  // made is removed first.
  void Create(const std::filesystem::path& area, std::error_code& ec);
  // Removes the directory and everything still in it; the spool is empty after.
  void Remove();

  // Removes every spool in `area` that no live run holds (a run killed before it removed its
  // own), with component::RemoveLeftover's line; one that is locked is kept. Called once per
  // run, before its first exchange.
  static void RemoveLeftOvers(const std::filesystem::path& area);

  // The parameter object ("KZOR") in memory, held by the spool (Params); an object no component
  // claims nowhere (counted); any other in a new file of the spool (0600), which the object is
  // given when it is kept. Each write and the close are checked: a full disk fails the object with
  // ENOSPC, and the first failure of a file gets a line naming the file, its object's bound
  // (Object::DataBound) and what was written. The sinks must not outlive the spool.
  std::unique_ptr<kzo::PlainSink> Open(const kzo::Object& described, std::error_code& ec) override;

  // The text of the parameter object begun last, once it has unpacked: at most kMaxParamsSize
  // bytes of it (Data) and its whole length (DataSize). Null when none has begun, or when the
  // last one begun failed. Of several parameter objects only the last is read, so each one's
  // text is let go as the next begins: a package holds one text at a time however many it
  // carries, and the package's objects of that type keep only their lengths.
  const kzo::Object* Params() const { return params_ ? &*params_ : nullptr; }

  // The spool's directory; empty before Create.
  const std::filesystem::path& Dir() const { return dir_; }
  // Objects given no sink because no component claims them.
  uint64_t Unclaimed() const { return unclaimed_; }

 private:
  std::filesystem::path dir_;
  base::UniqueFd dir_fd_;
  uint64_t files_ = 0;
  uint64_t unclaimed_ = 0;
  std::optional<kzo::Object> params_;
};

}  // namespace update
