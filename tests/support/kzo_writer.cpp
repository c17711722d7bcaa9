/*
 * Builds byte-exact objects and packages of the update protocol for tests. Each object's payload
 * is optionally deflated with zlib, then DES-CBC encrypted with OpenSSL, and placed after a
 * 128-byte header. A package puts its objects behind a 64-byte header. Counts, lengths and
 * checksums can be taken from the content or overridden, so tests can make them disagree. DesCbc
 * needs the legacy provider that LoadProviders loads.
 */
#include "support/kzo_writer.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "settings.h"
#include "ssl_ptr.h"
#include "support/le32.h"

namespace kzo_test {

namespace {

using test_support::Set32;

void PutText(std::string& out, size_t at, size_t width, const std::string& text) {
  // The string keeps its length. Text longer than width is cut to width, and shorter text leaves
  // the zeros after it, so "ab" in a width of 4 yields 'a','b',0,0.
  out.replace(at, std::min(width, text.size()), text.substr(0, width));
}

uint32_t SaltedCrc(const std::string& header, size_t covered, const char* salt) {
  // The CRC covers the first covered bytes and then continues over the four salt bytes.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(header.data()), covered);
  return static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(salt), 4));
}

}  // namespace

void LoadProviders() {
  // Held until the test program exits, as the program holds them until it returns.
  struct Providers {
    update::ProviderPtr legacy;
    update::ProviderPtr base;
    Providers() {
      // Inside the sandbox the module lies where the program loads it from; outside, the
      // system's.
      legacy.reset(OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so"));
      if (!legacy) legacy.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
      base.reset(OSSL_PROVIDER_load(nullptr, "default"));
    }
  };
  // A function-local static loads the providers once, on the first call, and keeps them for the
  // life of the process. Later calls only recheck them.
  static const Providers providers;
  if (!providers.legacy || !providers.base) {
    throw std::runtime_error("cannot load the legacy and default providers");
  }
}

std::string DesCbc(const std::string& plain) {
  const EVP_CIPHER* cipher = EVP_des_cbc();
  const update::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Leaves room for PKCS#7 padding, which adds one to eight bytes with DES's 8-byte block: 4 bytes
  // encrypt to 8, and 8 bytes to 16.
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  int fin = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                               reinterpret_cast<const unsigned char*>(settings::protocol_des_key),
                               reinterpret_cast<const unsigned char*>(settings::protocol_des_iv)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[len]), &fin) == 1;
  if (!ok) throw std::runtime_error("DES-CBC is not available");
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

std::string Deflate(const std::string& plain, int level) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&out[0]), &size,
                reinterpret_cast<const Bytef*>(plain.data()), plain.size(), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

RawObject RawObject::Named(const std::string& description, const std::string& plain,
                           uint32_t flags) {
  RawObject o = With(plain, flags);
  o.description = description;
  return o;
}

RawObject RawObject::With(const std::string& plain, uint32_t flags) {
  RawObject o;
  o.flags = flags;
  std::string stored = plain;
  // Compression comes before encryption. The data checksum covers the plain text, not what is
  // stored.
  if (flags & 0x1) stored = Deflate(stored);
  if (flags & 0x10000) stored = DesCbc(stored);
  o.stored = stored;
  o.data_checksum = Crc(plain);
  return o;
}

std::string RawObject::Bytes() const {
  std::string h(128, '\0');
  PutText(h, 0, 4, type);
  PutText(h, 4, 20, description);
  PutText(h, 24, 20, version);
  Set32(h, 44, flags);
  Set32(h, 48, data_length_from_stored ? static_cast<uint32_t>(stored.size()) : data_length);
  Set32(h, 52, data_offset);
  PutText(h, 56, 8, firmware);
  Set32(h, 120, data_checksum);
  uint32_t crc = SaltedCrc(h, 124, "R7kW");
  // Flipping the lowest bit gives a checksum that cannot match, while every other header field
  // stays as set.
  Set32(h, 124, break_header_checksum ? crc ^ 1u : crc);
  return h + gap + stored;
}

std::string RawPackage::Bytes() const {
  std::string body = filler;
  for (const auto& o : objects) body += o.Bytes();
  body += extra;
  std::string h(64, '\0');
  PutText(h, 0, 4, magic);
  PutText(h, 4, 8, firmware);
  Set32(h, 12, count_from_objects ? static_cast<uint32_t>(objects.size()) : object_count);
  // The total counts filler, objects and extra, but not this 64-byte header.
  Set32(h, 16, total_from_body ? static_cast<uint32_t>(body.size()) : total_length);
  Set32(h, 20, header_length);
  PutText(h, 24, 12, timestamp);
  Set32(h, 60, SaltedCrc(h, 60, "M5tQ"));
  return h + body;
}

}  // namespace kzo_test
