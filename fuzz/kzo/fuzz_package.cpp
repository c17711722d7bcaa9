// Package unpacking on arbitrary bytes. The first input byte chooses how much of the input is
// made consistent before unpacking, so the fuzzer gets past the checksums into the object walk,
// the cipher and inflate, and how the bytes are fed to the push reader:
//   bit 0: recompute the package header checksum and every object header checksum on the walk;
//   bit 1: set total_length to the bytes that follow the header;
//   bits 2-7: the size of the pieces the reader is fed a second time (1 + 5 * value bytes).
// The reader fed in pieces must give what it gives fed the whole input at once: the same error,
// objects, data, sizes and digests, and the same lines. Whatever unpacks must pack and unpack
// again to the same objects.
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kzo/error.h"
#include "kzo/object.h"
#include "kzo/package.h"
#include "kzo/package_reader.h"
#include "ssl_ptr.h"
#include "support/le32.h"

namespace {

using test_support::Get32;
using test_support::Set32;

void StoreSaltedCrc(std::string& s, uint64_t at, size_t covered, const char* salt) {
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(s.data() + at), covered);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(salt), 4);
  Set32(s, at + covered, static_cast<uint32_t>(crc));
}

void Repair(std::string& in, bool checksums, bool total_length) {
  if (in.size() < 64) return;
  if (total_length) Set32(in, 16, static_cast<uint32_t>(in.size() - 64));
  if (!checksums) return;
  StoreSaltedCrc(in, 0, 60, "M5tQ");
  uint64_t start = Get32(in, 20);
  for (uint32_t i = 0, count = Get32(in, 12); i < count && start + 128 <= in.size(); ++i) {
    StoreSaltedCrc(in, start, 124, "R7kW");
    const uint64_t offset = Get32(in, start + 52);
    if (offset < 128) break;
    start += offset + Get32(in, start + 48);
  }
}

bool Same(const update::kzo::Object& a, const update::kzo::Object& b) {
  return a.Type() == b.Type() && a.Description() == b.Description() &&
         a.Version() == b.Version() && a.Firmware() == b.Firmware() && a.Data() == b.Data() &&
         a.DataSize() == b.DataSize() && a.DataDigest() == b.DataDigest();
}

// Every object in, with its digest.
class DigestGate final : public update::kzo::ObjectGate {
 public:
  bool Admit(const update::kzo::Object&, bool, size_t&, bool& digest,
             update::kzo::DeferredLog&) override {
    digest = true;
    return true;
  }
};

class MemoryStore final : public update::kzo::ObjectStore {
 public:
  std::unique_ptr<update::kzo::PlainSink> Open(const update::kzo::Object&,
                                               std::error_code& ec) override {
    ec.clear();
    return update::kzo::MemorySink(SIZE_MAX);
  }
};

struct Read {
  std::error_code ec;
  std::vector<std::shared_ptr<update::kzo::Object>> objects;
  std::vector<std::string> lines;
};

Read ReadInPieces(const std::string& in, size_t piece) {
  fuzz_support::CaptureLines();
  MemoryStore store;
  DigestGate gate;
  update::kzo::PackageReader reader(store, nullptr, &gate);
  Read read;
  for (size_t at = 0; at < in.size() && !read.ec; at += piece) {
    reader.Feed(in.data() + at, std::min(piece, in.size() - at), read.ec);
  }
  if (!read.ec) reader.Finish(read.ec);
  read.objects = reader.Objects();
  read.lines = fuzz_support::Lines();
  return read;
}

}  // namespace

namespace {

update::ProviderPtr legacy;
update::ProviderPtr default_provider;

// The providers go before the crypto library's own clean-up at exit, which leaves a provider
// still held by its loader unfreed (and the leak check reports what it made).
void UnloadProviders() {
  default_provider.reset();
  legacy.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  legacy.reset(OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so"));
  if (!legacy) legacy.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
  default_provider.reset(OSSL_PROVIDER_load(nullptr, "default"));
  if (!legacy || !default_provider) std::abort();
  std::atexit(UnloadProviders);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Repair(in, data[0] & 1, data[0] & 2);

  update::kzo::Package package;
  std::error_code ec;
  package.Unpack(in, ec);
  if (ec && ec.category() != update::kzo::error::protocol_category()) std::abort();

  const Read whole = ReadInPieces(in, in.size() + 1);
  const Read split = ReadInPieces(in, 1 + 5 * static_cast<size_t>(data[0] >> 2));
  if (whole.ec != ec || split.ec != ec || split.lines != whole.lines ||
      split.objects.size() != whole.objects.size()) {
    std::abort();
  }
  for (size_t i = 0; i < whole.objects.size(); ++i) {
    if (!Same(*split.objects[i], *whole.objects[i])) std::abort();
  }

  size_t plain = 0;
  for (const auto& object : package.Objects()) {
    if (object->Data().size() > update::kzo::ObjectFormat::kMaxDataSize) std::abort();
    plain += object->Data().size();
  }
  if (plain > update::kzo::PackageFormat::kMaxPlainSize + in.size()) std::abort();
  if (package.Objects().empty() || plain > (1 << 20)) return 0;

  std::string packed;
  package.Pack(packed, ec);
  if (ec) std::abort();
  update::kzo::Package again;
  again.Unpack(packed, ec);
  if (ec || again.Objects().size() != package.Objects().size()) std::abort();
  for (size_t i = 0; i < again.Objects().size(); ++i) {
    if (!Same(*again.Objects()[i], *package.Objects()[i])) std::abort();
  }
  return 0;
}
