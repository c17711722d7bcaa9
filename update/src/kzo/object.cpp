#include "kzo/object.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "kzo/error.h"
#include "kzo/wire.h"
#include "settings.h"
#include "vlkc_log.h"

namespace update::kzo {

namespace {

static_assert(sizeof(settings::protocol_des_key) == 8 + 1, "the protocol's DES key is 8 bytes");
static_assert(sizeof(settings::protocol_des_iv) == 8 + 1, "the protocol's DES IV is 8 bytes");

constexpr char kHeaderSalt[4] = {'R', '7', 'k', 'W'};
constexpr char kCipherName[] = "DES-CBC";
constexpr size_t kCipherBlock = 8;
// Stored data is worked through in steps of this size with fixed buffers, so memory besides
// the result does not grow with the object.
constexpr size_t kChunkSize = 64 * 1024;
// Room reserved up front for inflated data, as a multiple of the stored size. Growing the result
// step by step would copy it and touch fresh pages again at every doubling, which costs about as
// much as the inflating itself; capacity that stays unused is address space, not memory. Data
// that expands further still grows as needed.
constexpr size_t kReservedExpansion = 4;

template <auto F>
struct Free {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, Free<EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;

const unsigned char* Key() {
  return reinterpret_cast<const unsigned char*>(settings::protocol_des_key);
}
const unsigned char* Iv() {
  return reinterpret_cast<const unsigned char*>(settings::protocol_des_iv);
}

// A cipher failure leaves entries in the thread's OpenSSL error queue; the TLS transport on this
// same thread reads that queue to classify its own failures, so none may stay behind.
void CipherFailed(std::error_code& ec, error::protocol code) {
  ERR_clear_error();
  ec = code;
}

// A DES-CBC context ready to encipher or decipher; null when the crypto library cannot supply
// the cipher (the legacy provider is not loaded) or set it up.
CipherCtxPtr NewCipher(bool encipher) {
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, kCipherName, nullptr));
  if (!cipher) return nullptr;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), Key(), Iv(), encipher ? 1 : 0, nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

// A zlib-format inflate stream that appends what it produces to a string, in 64 KiB steps
// through one fixed output buffer, refusing to produce more than a bound.
class Inflater {
 public:
  Inflater(std::string& out, size_t max_size) : out_(out), max_size_(max_size) {}
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool Init() {
    std::memset(&stream_, 0, sizeof(stream_));
    ready_ = inflateInit(&stream_) == Z_OK;
    return ready_;
  }

  // Inflates the next stretch of input; false on a broken stream or once the bound is passed.
  bool Feed(const unsigned char* in, size_t size) {
    do {
      // avail_in is 32 bits wide; a larger input goes in pieces.
      size_t piece = std::min<size_t>(size, UINT_MAX);
      stream_.next_in = const_cast<unsigned char*>(in);
      stream_.avail_in = static_cast<uInt>(piece);
      do {
        stream_.next_out = buffer_.get();
        stream_.avail_out = kChunkSize;
        int rc = inflate(&stream_, Z_NO_FLUSH);
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) return false;
        size_t produced = kChunkSize - stream_.avail_out;
        if (produced > max_size_ - produced_) return false;
        produced_ += produced;
        out_.append(reinterpret_cast<const char*>(buffer_.get()), produced);
      } while (stream_.avail_out == 0);
      in += piece;
      size -= piece;
    } while (size > 0);
    return true;
  }

 private:
  std::string& out_;
  const size_t max_size_;
  size_t produced_ = 0;
  z_stream stream_;
  bool ready_ = false;
  std::unique_ptr<unsigned char[]> buffer_{new unsigned char[kChunkSize]};
};

}  // namespace

Object::Object() : version_("0000000000" + wire::UtcNow("%y%m%d%H%M")) {}

void Object::SetData(const void* data, size_t size) {
  data_.assign(static_cast<const char*>(data), size);
}

std::string Object::ID() const {
  if (firmware_.empty() || type_.empty() || version_.size() < 20) return std::string();
  return firmware_ + type_ + version_.substr(17, 3) + version_.substr(15, 2);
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
  if (data_.size() / kCipherBlock >= UINT32_MAX / kCipherBlock) {
    ec = error::protocol::pack_failed;
    return;
  }
  out.assign(kHeaderSize + MaxPackedDataSize(data_.size()), '\0');
  size_t packed = PackData(data_.data(), data_.size(), &out[kHeaderSize], ec);
  if (ec) return;
  out.resize(kHeaderSize + packed);

  char* h = &out[0];
  wire::StoreText(h + offsetof(__object_hdr, type), sizeof(__object_hdr::type), type_);
  wire::StoreText(h + offsetof(__object_hdr, description), sizeof(__object_hdr::description),
                  description_);
  wire::StoreText(h + offsetof(__object_hdr, version), sizeof(__object_hdr::version), version_);
  wire::StoreText(h + offsetof(__object_hdr, firmware), sizeof(__object_hdr::firmware), firmware_);
  wire::Store32(h + offsetof(__object_hdr, flags), kEnciphered);
  wire::Store32(h + offsetof(__object_hdr, data_length), static_cast<uint32_t>(packed));
  wire::Store32(h + offsetof(__object_hdr, data_offset), kHeaderSize);
  wire::Store32(h + offsetof(__object_hdr, data_checksum),
                GetDataChecksum(data_.data(), data_.size()));
  SetHeader(reinterpret_cast<__object_hdr*>(h));
}

void Object::Unpack(const __object_hdr* header, std::error_code& ec, size_t max_data_size) {
  ec.clear();
  if (!HasValidHeader(header)) {
    ec = error::protocol::bad_object_header;
    return;
  }
  const char* h = reinterpret_cast<const char*>(header);
  type_.assign(h + offsetof(__object_hdr, type), sizeof(__object_hdr::type));
  const char* description = h + offsetof(__object_hdr, description);
  const void* nul = std::memchr(description, '\0', sizeof(__object_hdr::description));
  description_.assign(description, nul ? static_cast<const char*>(nul) - description
                                       : sizeof(__object_hdr::description));
  version_.assign(h + offsetof(__object_hdr, version), sizeof(__object_hdr::version));
  firmware_.assign(h + offsetof(__object_hdr, firmware), sizeof(__object_hdr::firmware));
  VLKC_LOG(VLKC_LOG_INFO, "Processing object %s: %s", ID().c_str(), description_.c_str());

  const uint32_t length = wire::Load32(h + offsetof(__object_hdr, data_length));
  if (length == 0) return;
  const uint32_t offset = wire::Load32(h + offsetof(__object_hdr, data_offset));
  const int flags = static_cast<int>(wire::Load32(h + offsetof(__object_hdr, flags)));
  UnpackData(h + offset, length, flags, data_, ec, max_data_size);
  if (ec) return;
  if (GetDataChecksum(data_.data(), data_.size()) !=
      wire::Load32(h + offsetof(__object_hdr, data_checksum))) {
    ec = error::protocol::data_checksum;
  }
}

size_t Object::PackData(const void* in, size_t size, void* out, std::error_code& ec) const {
  ec.clear();
  CipherCtxPtr ctx = NewCipher(true);
  if (!ctx) {
    CipherFailed(ec, error::protocol::encrypt_failed);
    return 0;
  }
  const auto* src = static_cast<const unsigned char*>(in);
  auto* dst = static_cast<unsigned char*>(out);
  size_t written = 0;
  while (size > 0) {
    size_t step = std::min(size, kChunkSize);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + written, &len, src, static_cast<int>(step)) != 1) {
      CipherFailed(ec, error::protocol::encrypt_failed);
      return 0;
    }
    written += static_cast<size_t>(len);
    src += step;
    size -= step;
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    CipherFailed(ec, error::protocol::encrypt_failed);
    return 0;
  }
  return written + static_cast<size_t>(len);
}

void Object::UnpackData(const void* in, size_t size, int flags, std::string& out,
                        std::error_code& ec, size_t max_data_size) {
  ec.clear();
  const bool enciphered = (flags & kEnciphered) != 0;
  const bool compressed = (flags & kCompressed) != 0;
  const auto* src = static_cast<const unsigned char*>(in);
  if (!enciphered && !compressed) {
    out.assign(reinterpret_cast<const char*>(src), size);
    return;
  }

  CipherCtxPtr ctx;
  if (enciphered) {
    ctx = NewCipher(false);
    if (!ctx) {
      CipherFailed(ec, error::protocol::decrypt_failed);
      return;
    }
  }
  Inflater inflater(out, max_data_size);
  if (compressed && !inflater.Init()) {
    ec = error::protocol::unzip_failed;
    return;
  }
  // Deciphered data is never longer than the cipher text; inflated data never longer than
  // max_data_size. The reservation is only a guess: when it cannot be had, growing will do.
  const size_t expected = !compressed ? size
                          : size > max_data_size / kReservedExpansion ? max_data_size
                                                                     : size * kReservedExpansion;
  try {
    out.reserve(out.size() + expected);
  } catch (const std::bad_alloc&) {
  }
  if (!enciphered) {
    if (!inflater.Feed(src, size)) ec = error::protocol::unzip_failed;
    return;
  }

  // One CBC stream across all chunks; the last one also runs the final step, which checks and
  // strips the pad bytes.
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkSize + kCipherBlock]);
  size_t remaining = size;
  do {
    size_t step = std::min(remaining, kChunkSize);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), chunk.get(), &len, src, static_cast<int>(step)) != 1) {
      CipherFailed(ec, error::protocol::decrypt_failed);
      return;
    }
    size_t plain = static_cast<size_t>(len);
    src += step;
    remaining -= step;
    if (remaining == 0) {
      int last = 0;
      if (EVP_DecryptFinal_ex(ctx.get(), chunk.get() + plain, &last) != 1) {
        CipherFailed(ec, error::protocol::decrypt_failed);
        return;
      }
      plain += static_cast<size_t>(last);
    }
    if (compressed) {
      if (!inflater.Feed(chunk.get(), plain)) {
        ec = error::protocol::unzip_failed;
        return;
      }
    } else {
      out.append(reinterpret_cast<const char*>(chunk.get()), plain);
    }
  } while (remaining > 0);
}

void Object::SetHeader(__object_hdr* header) {
  wire::SetSaltedChecksum(header, sizeof(__object_hdr), kHeaderSalt);
}

bool Object::HasValidHeader(const __object_hdr* header) {
  return wire::HasSaltedChecksum(header, sizeof(__object_hdr), kHeaderSalt);
}

uint32_t Object::GetDataChecksum(const void* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(0L, static_cast<const unsigned char*>(data), size));
}

}  // namespace update::kzo
