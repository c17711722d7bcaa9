#include "kzo/object.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "kzo/decipher.h"
#include "kzo/error.h"
#include "kzo/wire.h"
#include "object_id_parts.h"
#include "receive.h"
#include "reserve.h"
#include "ssl_ptr.h"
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
// Output space inflate is given per call. zlib copies up to 32 KiB of what each call produced
// into its window, so larger steps spend less on that copy; the result is the same.
constexpr size_t kInflateStep = 256 * 1024;
// Room reserved up front for inflated data, as a multiple of the stored size: most data
// expands less than this and then never has to be moved. Capacity that stays unused is address
// space, not memory.
constexpr size_t kReservedExpansion = 4;
// Below this much cipher text, starting threads costs more than deciphering on one.
constexpr size_t kParallelMin = size_t{4} << 20;

const unsigned char* Key() {
  return reinterpret_cast<const unsigned char*>(settings::protocol_des_key);
}
const unsigned char* Iv() {
  return reinterpret_cast<const unsigned char*>(settings::protocol_des_iv);
}

// A cipher failure leaves entries in the thread's OpenSSL error queue; the TLS transport on this
// same thread reads that queue to classify its own failures, so none may stay behind.
void CipherFailed(std::error_code& ec, error::Code code) {
  ERR_clear_error();
  ec = code;
}

// A DES-CBC context ready to encipher or decipher from `iv`; null when the crypto library
// cannot set it up.
CipherCtxPtr NewCipher(const EVP_CIPHER* cipher, bool encipher, const unsigned char* iv) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, Key(), iv, encipher ? 1 : 0, nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

// The same, at the start of the stream; null also when the crypto library cannot supply the
// cipher (the legacy provider is not loaded).
CipherCtxPtr NewCipher(bool encipher) {
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, kCipherName, nullptr));
  if (!cipher) return nullptr;
  return NewCipher(cipher.get(), encipher, Iv());
}

// Read input is given back in pieces of at least this size: each call makes the kernel flush
// the address translations of every thread of the process, which costs far more than the pages
// themselves when done for every chunk.
constexpr uintptr_t kReleaseStep = uintptr_t{8} << 20;

// Gives back to the system the pages lying wholly inside [*released, end) once they make up a
// release step (or `last` says no more input follows): they have been read and are never read
// again, so the received package and the plain data need not both be resident in full.
// Advances *released to the end of what was given back.
void ReleaseRead(const unsigned char** released, const unsigned char* end, bool last) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(*released) + page - 1) / page * page;
  const uintptr_t to = reinterpret_cast<uintptr_t>(end) / page * page;
  if (to <= from || (!last && to - from < kReleaseStep)) return;
  // A refusal only leaves the pages resident: the data is not affected either way.
  madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  *released = reinterpret_cast<const unsigned char*>(to);
}

const unsigned char* Bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Appends `size` bytes to `to` (which has room for them) in release steps, giving each step's
// memory back to the system once it is copied: for bytes that are read no more.
void AppendReleasing(std::string& to, const char* from, size_t size) {
  const unsigned char* released = Bytes(from);
  for (size_t at = 0; at < size;) {
    const size_t step = std::min<size_t>(kReleaseStep, size - at);
    to.append(from + at, step);
    at += step;
    ReleaseRead(&released, Bytes(from + at), at == size);
  }
}

// Room this large is better filled in large pages: a result written from start to end would
// otherwise take one page fault per 4 KiB, which costs about as much as inflating into it.
constexpr size_t kLargePagesFrom = size_t{8} << 20;

// Gives `out` room for at least `capacity` bytes without ever holding two full copies: the old
// buffer is copied over piece by piece, and each piece's memory goes back to the system as soon
// as it is copied. Growing a string the usual way holds the old and the new buffer in full at
// once, so a result that grows by doubling peaks at twice its size. False when the memory
// cannot be had; `out` is then unchanged.
bool Regrow(std::string& out, size_t capacity) {
  if (capacity <= out.capacity()) return true;
  std::string grown;
  if (!TryReserve(grown, capacity)) return false;
  if (capacity >= kLargePagesFrom) receive::AdviseLargePages(&grown[0], capacity);
  AppendReleasing(grown, out.data(), out.size());
  out.swap(grown);
  return true;
}

// a + b, or SIZE_MAX when that does not fit.
size_t SaturatedSum(size_t a, size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

// A zlib-format inflate stream that appends what it produces to a string, in 64 KiB steps,
// refusing to produce more than a bound.
class Inflater {
 public:
  // The result never needs room for more than the bound plus the one byte that shows it crossed.
  Inflater(std::string& out, size_t max_size)
      : out_(out),
        max_size_(max_size),
        room_limit_(SaturatedSum(out.size(), SaturatedSum(max_size, 1))) {}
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

  // Room for `expected` more bytes up front (a guess; growing will do when it is wrong or
  // cannot be had).
  void Expect(size_t expected) {
    Regrow(out_, std::min(room_limit_, SaturatedSum(out_.size(), expected)));
  }

  // Inflates the next stretch of input; false on a broken stream, once the bound is passed or
  // when memory for the result cannot be had.
  bool Feed(const unsigned char* in, size_t size) {
    do {
      // avail_in is 32 bits wide; a larger input goes in pieces.
      size_t piece = std::min<size_t>(size, UINT_MAX);
      stream_.next_in = const_cast<unsigned char*>(in);
      stream_.avail_in = static_cast<uInt>(piece);
      do {
        // Straight into the result: a step buffer copied over would touch every byte twice.
        // Never more space than one byte past the bound, so crossing it is seen at once.
        const size_t left = max_size_ - produced_;
        const size_t space = left < kInflateStep ? left + 1 : kInflateStep;
        const size_t have = out_.size();
        if (out_.capacity() - have < space && !Grow(space)) return false;
        out_.resize(have + space);
        stream_.next_out = reinterpret_cast<unsigned char*>(&out_[have]);
        stream_.avail_out = static_cast<uInt>(space);
        int rc = inflate(&stream_, Z_NO_FLUSH);
        size_t produced = space - stream_.avail_out;
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || produced > left) {
          out_.resize(have);
          return false;
        }
        produced_ += produced;
        out_.resize(have + produced);
      } while (stream_.avail_out == 0);
      in += piece;
      size -= piece;
    } while (size > 0);
    return true;
  }

 private:
  // Doubles the room (never past what the bound can need), so that growing costs a bounded
  // share of the inflating.
  bool Grow(size_t space) {
    const size_t wanted = std::max(SaturatedSum(out_.capacity(), out_.capacity()),
                                   out_.size() + space);
    return Regrow(out_, std::min(wanted, room_limit_));
  }

  std::string& out_;
  const size_t max_size_;
  const size_t room_limit_;
  size_t produced_ = 0;
  z_stream stream_;
  bool ready_ = false;
};

// Deciphers `size` bytes of cipher text (a whole number of blocks, at least one) in place on
// several threads and hands the plain text to `take` in order. The outcome is that of the
// one-stream walk over 64 KiB chunks: the final step, which checks and strips the pad bytes, runs
// before any byte of the walk's last chunk is taken, so that when both the pad bytes and the
// data before them are bad, the same failure is reported.
template <typename Take>
void DecipherInPlace(const EVP_CIPHER* cipher, unsigned char* data, size_t size, Take& take,
                     std::error_code& ec) {
  // Every block but the last is deciphered in stretches, without padding; the last one goes
  // through the final step, from the cipher block before it (kept before that is overwritten).
  const size_t body = size - kCipherBlock;
  const size_t last_chunk = (size - 1) / kChunkSize * kChunkSize;
  unsigned char last_iv[kCipherBlock];
  std::memcpy(last_iv, body == 0 ? Iv() : data + body - kCipherBlock, kCipherBlock);
  unsigned char tail[2 * kCipherBlock];
  size_t tail_size = 0;
  bool tail_ready = false;
  auto final_step = [&] {
    CipherCtxPtr ctx = NewCipher(cipher, false, last_iv);
    int len = 0;
    int last = 0;
    if (!ctx ||
        EVP_DecryptUpdate(ctx.get(), tail, &len, data + body, static_cast<int>(kCipherBlock)) !=
            1 ||
        EVP_DecryptFinal_ex(ctx.get(), tail + len, &last) != 1) {
      return false;
    }
    tail_size = static_cast<size_t>(len + last);
    return true;
  };

  StretchDecipher stretches(cipher, Key(), Iv(), data, body);
  stretches.Start(StretchDecipher::Threads());
  const unsigned char* released = data;
  size_t at = 0;
  for (size_t i = 0; i < stretches.Count(); ++i) {
    if (!stretches.Wait(i)) return CipherFailed(ec, error::Code::decrypt_failed);
    const size_t end = stretches.End(i);
    while (at < end) {
      if (!tail_ready && at == last_chunk) {
        if (!final_step()) return CipherFailed(ec, error::Code::decrypt_failed);
        tail_ready = true;
      }
      const size_t to = tail_ready ? end : std::min(end, last_chunk);
      if (!take(data + at, to - at)) {
        ec = error::Code::unzip_failed;
        return;
      }
      at = to;
      ReleaseRead(&released, data + at, false);
    }
  }
  if (!tail_ready && !final_step()) return CipherFailed(ec, error::Code::decrypt_failed);
  if (!take(tail, tail_size)) {
    ec = error::Code::unzip_failed;
    return;
  }
  ReleaseRead(&released, data + size, true);
}

}  // namespace

Object::Object() : version_("0000000000" + wire::UtcNow("%y%m%d%H%M")) {}

void Object::SetData(const void* data, size_t size) {
  data_.assign(static_cast<const char*>(data), size);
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
  if (data_.size() / kCipherBlock >= UINT32_MAX / kCipherBlock) {
    ec = error::Code::pack_failed;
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

template <typename Byte>
void Object::UnpackFrom(Byte* header, std::error_code& ec, size_t max_data_size,
                        bool log_processing) {
  ec.clear();
  if (!ReadHeader(reinterpret_cast<const __object_hdr*>(header))) {
    ec = error::Code::bad_object_header;
    return;
  }
  const char* h = reinterpret_cast<const char*>(header);
  if (log_processing) {
    VLKC_LOG(VLKC_LOG_INFO, "Processing object %s: %s", ID().c_str(), description_.c_str());
  }

  const uint32_t length = wire::Load32(h + offsetof(__object_hdr, data_length));
  if (length == 0) {
    // No data, so nothing to check it against; its digest is still that of no bytes.
    uint32_t unused = 0;
    if (want_digest_ && !ChecksumAndDigest("", 0, unused, digest_)) {
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
    return;
  }
  const uint32_t offset = wire::Load32(h + offsetof(__object_hdr, data_offset));
  const int flags = static_cast<int>(wire::Load32(h + offsetof(__object_hdr, flags)));
  UnpackStored(header + offset, length, flags, data_, ec, max_data_size);
  if (ec) return;
  uint32_t checksum = 0;
  if (want_digest_) {
    if (!ChecksumAndDigest(data_.data(), data_.size(), checksum, digest_)) {
      ec = std::make_error_code(std::errc::not_enough_memory);
      return;
    }
  } else {
    checksum = GetDataChecksum(data_.data(), data_.size());
  }
  if (checksum != wire::Load32(h + offsetof(__object_hdr, data_checksum))) {
    ec = error::Code::data_checksum;
  }
}

bool Object::ReadHeader(const __object_hdr* header) {
  if (!HasValidHeader(header)) return false;
  const char* h = reinterpret_cast<const char*>(header);
  type_.assign(h + offsetof(__object_hdr, type), sizeof(__object_hdr::type));
  const char* description = h + offsetof(__object_hdr, description);
  const void* nul = std::memchr(description, '\0', sizeof(__object_hdr::description));
  description_.assign(description, nul ? static_cast<const char*>(nul) - description
                                       : sizeof(__object_hdr::description));
  version_.assign(h + offsetof(__object_hdr, version), sizeof(__object_hdr::version));
  firmware_.assign(h + offsetof(__object_hdr, firmware), sizeof(__object_hdr::firmware));
  return true;
}

void Object::Unpack(const __object_hdr* header, std::error_code& ec, size_t max_data_size,
                    bool log_processing) {
  UnpackFrom(reinterpret_cast<const unsigned char*>(header), ec, max_data_size, log_processing);
}

void Object::UnpackGivenUp(__object_hdr* header, std::error_code& ec, size_t max_data_size,
                           bool log_processing) {
  UnpackFrom(reinterpret_cast<unsigned char*>(header), ec, max_data_size, log_processing);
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

namespace {

// Data stored as it is, neither enciphered nor compressed: copied whole into `out`, the input
// given back to the system as it is read when it is ours (Byte not const). Without the memory for
// the copy the object fails, as one that cannot be inflated for want of memory does, and the
// package drops it and goes on with the next.
template <typename Byte>
void CopyStored(Byte* src, size_t size, std::string& out, std::error_code& ec) {
  out.clear();
  if (!TryReserve(out, size)) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return;
  }
  if constexpr (!std::is_const_v<Byte>) {
    AppendReleasing(out, reinterpret_cast<const char*>(src), size);
  } else {
    out.append(reinterpret_cast<const char*>(src), size);
  }
}

// Cipher text deciphered as one CBC stream in steps of kChunkSize, each step's plain text handed
// to `take` in order; the last step also runs the final step, which checks and strips the pad
// bytes. Input that is ours (Byte not const) is given back to the system as it is read.
template <typename Byte, typename Take>
void DecipherStream(EVP_CIPHER_CTX* ctx, Byte* src, size_t size, Take& take, std::error_code& ec) {
  const unsigned char* released = src;
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkSize + kCipherBlock]);
  size_t remaining = size;
  do {
    size_t step = std::min(remaining, kChunkSize);
    int len = 0;
    if (EVP_DecryptUpdate(ctx, chunk.get(), &len, src, static_cast<int>(step)) != 1) {
      CipherFailed(ec, error::Code::decrypt_failed);
      return;
    }
    size_t plain = static_cast<size_t>(len);
    src += step;
    remaining -= step;
    if (remaining == 0) {
      int last = 0;
      if (EVP_DecryptFinal_ex(ctx, chunk.get() + plain, &last) != 1) {
        CipherFailed(ec, error::Code::decrypt_failed);
        return;
      }
      plain += static_cast<size_t>(last);
    }
    if (!take(chunk.get(), plain)) {
      ec = error::Code::unzip_failed;
      return;
    }
    if constexpr (!std::is_const_v<Byte>) ReleaseRead(&released, src, remaining == 0);
  } while (remaining > 0);
}

}  // namespace

template <typename Byte>
void Object::UnpackStored(Byte* in, size_t size, int flags, std::string& out, std::error_code& ec,
                          size_t max_data_size) {
  // Bytes that are not const are given up: ours to overwrite and to give back to the system.
  constexpr bool release_input = !std::is_const_v<Byte>;
  ec.clear();
  const bool enciphered = (flags & kEnciphered) != 0;
  const bool compressed = (flags & kCompressed) != 0;
  Byte* src = in;
  if (!enciphered && !compressed) {
    CopyStored(src, size, out, ec);
    return;
  }

  CipherPtr cipher;
  CipherCtxPtr ctx;
  if (enciphered) {
    cipher.reset(EVP_CIPHER_fetch(nullptr, kCipherName, nullptr));
    if (cipher) ctx = NewCipher(cipher.get(), false, Iv());
    if (!ctx) {
      CipherFailed(ec, error::Code::decrypt_failed);
      return;
    }
  }
  Inflater inflater(out, max_data_size);
  if (compressed) {
    if (!inflater.Init()) {
      ec = error::Code::unzip_failed;
      return;
    }
    inflater.Expect(size > SIZE_MAX / kReservedExpansion ? SIZE_MAX : size * kReservedExpansion);
  } else {
    // Deciphered data is never longer than the cipher text.
    Regrow(out, SaturatedSum(out.size(), size));
  }
  // Plain text in order: inflated into the result, or appended to it as it is.
  auto take = [&](const unsigned char* plain, size_t length) {
    if (compressed) return inflater.Feed(plain, length);
    out.append(reinterpret_cast<const char*>(plain), length);
    return true;
  };

  const unsigned char* released = src;
  if (!enciphered) {
    for (size_t at = 0; at < size;) {
      const size_t step = release_input ? std::min<size_t>(kReleaseStep, size - at) : size;
      if (!take(src + at, step)) {
        ec = error::Code::unzip_failed;
        return;
      }
      at += step;
      if (release_input) ReleaseRead(&released, src + at, at == size);
    }
    return;
  }

  // Input that is ours to overwrite is deciphered in place, on several threads, ahead of
  // inflate. Cipher text that is not a whole number of blocks keeps to the one-stream walk below,
  // where the final step reports it after everything before it has been taken.
  if constexpr (release_input) {
    if (size % kCipherBlock == 0 && size >= kParallelMin && StretchDecipher::Threads() > 1) {
      DecipherInPlace(cipher.get(), src, size, take, ec);
      return;
    }
  }

  DecipherStream(ctx.get(), src, size, take, ec);
}

void Object::UnpackData(const void* in, size_t size, int flags, std::string& out,
                        std::error_code& ec, size_t max_data_size) {
  UnpackStored(static_cast<const unsigned char*>(in), size, flags, out, ec, max_data_size);
}

void Object::UnpackDataGivenUp(void* in, size_t size, int flags, std::string& out,
                               std::error_code& ec, size_t max_data_size) {
  UnpackStored(static_cast<unsigned char*>(in), size, flags, out, ec, max_data_size);
}

void Object::SetHeader(__object_hdr* header) {
  wire::SetSaltedChecksum(header, sizeof(__object_hdr), kHeaderSalt);
}

bool Object::HasValidHeader(const __object_hdr* header) {
  return wire::HasSaltedChecksum(header, sizeof(__object_hdr), kHeaderSalt);
}

bool Object::ChecksumAndDigest(const void* data, size_t size, uint32_t& checksum,
                               std::array<uint8_t, 32>& digest) {
  // Both over each slice while it is in cache: a large object is read from memory once.
  constexpr size_t kSlice = 64 * 1024;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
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
