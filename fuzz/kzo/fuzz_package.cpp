// Package unpacking on arbitrary bytes. The first input byte chooses how much of the input is
// made consistent before unpacking, so the fuzzer gets past the checksums into the object walk,
// the cipher and inflate:
//   bit 0: recompute the package header checksum and every object header checksum on the walk;
//   bit 1: set total_length to the bytes that follow the header.
// Whatever unpacks must pack and unpack again to the same objects, and unpacking bytes given up
// (deciphered in place, memory given back as it goes) must keep exactly the same objects.
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kzo/error.h"
#include "kzo/object.h"
#include "kzo/package.h"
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
         a.Version() == b.Version() && a.Firmware() == b.Firmware() && a.Data() == b.Data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so");
  if (!legacy) legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  if (!legacy || !OSSL_PROVIDER_load(nullptr, "default")) std::abort();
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

  update::kzo::Package given_up;
  std::error_code given_up_ec;
  given_up.Unpack(std::string(in), given_up_ec);
  if (given_up_ec != ec || given_up.Objects().size() != package.Objects().size()) std::abort();
  for (size_t i = 0; i < package.Objects().size(); ++i) {
    if (!Same(*given_up.Objects()[i], *package.Objects()[i])) std::abort();
  }

  size_t plain = 0;
  for (const auto& object : package.Objects()) {
    if (object->Data().size() > update::kzo::Object::kMaxDataSize) std::abort();
    plain += object->Data().size();
  }
  if (plain > update::kzo::Package::kMaxPlainSize + in.size()) std::abort();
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
