#include "kzo/object.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "kzo/cipher.h"
#include "kzo/error.h"
#include "kzo/object_decoder.h"
#include "kzo/plain_sink.h"
#include "kzo/wire.h"
#include "object_id_parts.h"
#include "ssl_ptr.h"
#include "vlkc_log.h"

namespace update::kzo {

namespace {

// Data is enciphered in steps of this size with a fixed buffer.
constexpr size_t kChunkSize = 64 * 1024;

// A cipher failure leaves entries in the thread's OpenSSL error queue; the TLS transport on this
// same thread reads that queue to classify its own failures, so none may stay behind.
void CipherFailed(std::error_code& ec, error::Code code) {
  ERR_clear_error();
  ec = code;
}

// A DES-CBC context ready to encipher or decipher from `iv`; null when the crypto library
// cannot set it up.
CipherCtxPtr NewCipher(const EVP_CIPHER* des, bool encipher, const unsigned char* iv) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), des, cipher::Key(), iv, encipher ? 1 : 0, nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

// The same, at the start of the stream; null also when the crypto library cannot supply the
// cipher (the legacy provider is not loaded).
CipherCtxPtr NewCipher(bool encipher) {
  CipherPtr des(EVP_CIPHER_fetch(nullptr, cipher::kName, nullptr));
  if (!des) return nullptr;
  return NewCipher(des.get(), encipher, cipher::Iv());
}

// Plain data appended to a string as it comes.
class AppendSink final : public PlainSink {
 public:
  explicit AppendSink(std::string& out) : out_(out) {}
  void Write(const char* data, size_t size, std::error_code& ec) override {
    ec.clear();
    try {
      out_.append(data, size);
    } catch (const std::bad_alloc&) {
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
  }
  void Keep(Object&, std::error_code& ec) override { ec.clear(); }

 private:
  std::string& out_;
};

// What the pass that decodes an object's stored data tells besides the plain data.
struct Decoded {
  uint32_t checksum = 0;
  std::array<uint8_t, 32> digest{};
};

// UnpackData's work, with the plain data's checksum (and its digest when asked for) taken in the
// same pass; nothing of them on failure.
Decoded Decode(const char* in, size_t size, int flags, std::string& out, size_t max_data_size,
               bool digest, std::error_code& ec) {
  ec.clear();
  if ((flags & (ObjectFormat::kEnciphered | ObjectFormat::kCompressed)) == 0) out.clear();
  // Nothing to take or inflate (the checksum of no bytes is 0); enciphered data, though, is at
  // least one block, and the decoder fails it.
  if (size == 0 && (flags & ObjectFormat::kEnciphered) == 0) return {};
  AppendSink sink(out);
  ObjectDecoder decoder(flags, size, max_data_size, digest, &sink);
  decoder.Feed(in, size);
  decoder.Finish();
  if (decoder.Failed()) {
    ec = decoder.Error() ? decoder.Error() : decoder.StoreError();
    return {};
  }
  return {decoder.Checksum(), decoder.Digest()};
}

}  // namespace

Object::Object() : version_("0000000000" + wire::UtcNow("%y%m%d%H%M")) {}

void Object::SetData(const void* data, size_t size) {
  data_.assign(static_cast<const char*>(data), size);
  data_size_ = size;
  data_file_.clear();
}

void Object::SetKeptData(std::string kept, uint64_t size) {
  data_ = std::move(kept);
  data_size_ = size;
  data_file_.clear();
}

void Object::SetDataFile(std::string path, uint64_t size) {
  data_.clear();
  data_.shrink_to_fit();
  data_size_ = size;
  data_file_ = std::move(path);
}

std::string Object::ID() const {
  if (firmware_.empty() || type_.empty() || version_.size() < 20) return std::string();
  return ObjectID(firmware_, type_, version_.substr(17, 3), version_.substr(15, 2));
}

const char* Object::Describe(const std::string& type) {
  static const struct {
    const char* type;
    const char* description;
  } kTypes[] = {
      {"KZOC", "KZO Command"},
      {"KZOR", "KZO Response"},
      {"AVDB", "Virus Definition"},
      {"NIDS", "Attack Definition"},
      {"PRXY", "Proxy Executables"},
      {"AVEN", "Antivirus Engine Executables"},
      {"QOBI", "Replum(TM) Distribution Network Information"},
      {"TWNI", "Tendwel(TM) Network Information"},
      {"TSCI", "Tarvesk Support Contract Information"},
      {"TSSI", "Tendwel(TM) System Support Information"},
      {"ZRVT", "ZRV Task"},
      {"ZRVI", "ZRV Information"},
      {"VVDB", "Velkarin Virus Definition"},
      {"VVEN", "Velkarin Engine Executables"},
      {"ASEN", "Velkarin AntiSpam Engine Executables and Rules"},
      {"ZOVE", "Velkarin Endpoint Compliance Table"},
      {"VIMG", "Velkarin Image"},
      {"IMLT", "BRW Image List"},
  };
  for (const auto& entry : kTypes) {
    if (type == entry.type) return entry.description;
  }
  return "unknown object";
}

void Object::Pack(std::string& out, std::error_code& ec) const {
  ec.clear();
  // The enciphered length must fit the header's 32-bit length field.
  if (data_.size() / cipher::kBlock >= UINT32_MAX / cipher::kBlock) {
    ec = error::Code::pack_failed;
    return;
  }
  out.assign(ObjectFormat::kHeaderSize + MaxPackedDataSize(data_.size()), '\0');
  size_t packed = PackData(data_.data(), data_.size(), &out[ObjectFormat::kHeaderSize], ec);
  if (ec) return;
  out.resize(ObjectFormat::kHeaderSize + packed);

  char* h = &out[0];
  wire::StoreText(h + offsetof(object_hdr, type), sizeof(object_hdr::type), type_);
  wire::StoreText(h + offsetof(object_hdr, description), sizeof(object_hdr::description),
                  description_);
  wire::StoreText(h + offsetof(object_hdr, version), sizeof(object_hdr::version), version_);
  wire::StoreText(h + offsetof(object_hdr, firmware), sizeof(object_hdr::firmware), firmware_);
  wire::Store32(h + offsetof(object_hdr, flags), ObjectFormat::kEnciphered);
  wire::Store32(h + offsetof(object_hdr, data_length), static_cast<uint32_t>(packed));
  wire::Store32(h + offsetof(object_hdr, data_offset), ObjectFormat::kHeaderSize);
  wire::Store32(h + offsetof(object_hdr, data_checksum),
                GetDataChecksum(data_.data(), data_.size()));
  ObjectFormat::SetHeader(reinterpret_cast<object_hdr*>(h));
}

void Object::Unpack(const object_hdr* header, std::error_code& ec, size_t max_data_size,
                    bool log_processing) {
  ec.clear();
  if (!ReadHeader(header)) {
    ec = error::Code::bad_object_header;
    return;
  }
  const char* h = reinterpret_cast<const char*>(header);
  if (log_processing) {
    VLKC_LOG(VLKC_LOG_INFO, "Processing object %s: %s", ID().c_str(), description_.c_str());
  }

  if (stored_length_ == 0) {
    // No data, so nothing to check it against.
    if (!KeepDigestOfNoData()) ec = std::make_error_code(std::errc::not_enough_memory);
    return;
  }
  const Decoded decoded =
      Decode(h + data_offset_, stored_length_, flags_, data_, max_data_size, want_digest_, ec);
  data_size_ = data_.size();
  data_file_.clear();
  if (ec) return;
  KeepDigest(decoded.digest);
  if (decoded.checksum != wire::Load32(h + offsetof(object_hdr, data_checksum))) {
    ec = error::Code::data_checksum;
  }
}

void Object::KeepDigest(const std::array<uint8_t, 32>& digest) {
  if (want_digest_) digest_ = digest;
}

bool Object::KeepDigestOfNoData() {
  uint32_t unused = 0;
  return !want_digest_ || ChecksumAndDigest("", 0, unused, digest_);
}

bool Object::ReadHeader(const object_hdr* header) {
  if (!ObjectFormat::HasValidHeader(header)) return false;
  const char* h = reinterpret_cast<const char*>(header);
  type_.assign(h + offsetof(object_hdr, type), sizeof(object_hdr::type));
  const char* description = h + offsetof(object_hdr, description);
  const void* nul = std::memchr(description, '\0', sizeof(object_hdr::description));
  description_.assign(description, nul ? static_cast<const char*>(nul) - description
                                       : sizeof(object_hdr::description));
  version_.assign(h + offsetof(object_hdr, version), sizeof(object_hdr::version));
  firmware_.assign(h + offsetof(object_hdr, firmware), sizeof(object_hdr::firmware));
  stored_length_ = wire::Load32(h + offsetof(object_hdr, data_length));
  data_offset_ = wire::Load32(h + offsetof(object_hdr, data_offset));
  flags_ = static_cast<int>(wire::Load32(h + offsetof(object_hdr, flags)));
  return true;
}

size_t Object::PackData(const void* in, size_t size, void* out, std::error_code& ec) const {
  ec.clear();
  CipherCtxPtr ctx = NewCipher(true);
  if (!ctx) {
    CipherFailed(ec, error::Code::encrypt_failed);
    return 0;
  }
  const auto* src = static_cast<const unsigned char*>(in);
  auto* dst = static_cast<unsigned char*>(out);
  size_t written = 0;
  while (size > 0) {
    size_t step = std::min(size, kChunkSize);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + written, &len, src, static_cast<int>(step)) != 1) {
      CipherFailed(ec, error::Code::encrypt_failed);
      return 0;
    }
    written += static_cast<size_t>(len);
    src += step;
    size -= step;
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    CipherFailed(ec, error::Code::encrypt_failed);
    return 0;
  }
  return written + static_cast<size_t>(len);
}

void Object::UnpackData(const void* in, size_t size, int flags, std::string& out,
                        std::error_code& ec, size_t max_data_size) {
  // The checksum and the digest of the pass are Unpack's to check.
  Decode(static_cast<const char*>(in), size, flags, out, max_data_size, false, ec);
}

bool Object::ChecksumAndDigest(const void* data, size_t size, uint32_t& checksum,
                               std::array<uint8_t, 32>& digest) {
  // Both over each slice while it is in cache: a large object is read from memory once.
  constexpr size_t kSlice = 64 * 1024;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  uLong crc = crc32_z(0L, Z_NULL, 0);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(kSlice, size - done);
    crc = crc32_z(crc, p + done, n);
    if (EVP_DigestUpdate(ctx.get(), p + done, n) != 1) return false;
    done += n;
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return false;
  checksum = static_cast<uint32_t>(crc);
  return true;
}

uint32_t Object::GetDataChecksum(const void* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(0L, static_cast<const unsigned char*>(data), size));
}

}  // namespace update::kzo
