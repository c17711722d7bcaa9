#include "kzo/object_decoder.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "kzo/cipher.h"
#include "kzo/decipher.h"
#include "kzo/error.h"
#include "kzo/object_format.h"
#include "kzo/plain_sink.h"

namespace update::kzo {

namespace {

// The chunk of the one-stream walk whose outcome deciphering keeps: the final step runs before
// any plain byte of the last chunk is taken.
constexpr uint64_t kChunkSize = 64 * 1024;
// Below this much cipher text in a window, starting threads costs more than deciphering on one.
constexpr size_t kParallelMin = size_t{4} << 20;
// Checksum and digest go over the plain data in slices of this size, each while it is in cache.
constexpr size_t kSlice = 64 * 1024;
// Below this much stored data, a thread of its own costs more than the digest it would take over.
constexpr uint64_t kBackgroundDigestFrom = uint64_t{4} << 20;

size_t window_for_test = 0;

}  // namespace

void ObjectDecoder::SetWindowForTest(size_t window) {
  window_for_test = window / cipher::kBlock * cipher::kBlock;
}

uint64_t ObjectDecoder::LeastPlainSize(int flags, uint64_t stored_size) {
  if ((flags & ObjectFormat::kCompressed) != 0) return 0;
  if ((flags & ObjectFormat::kEnciphered) == 0) return stored_size;
  return stored_size - std::min<uint64_t>(stored_size, cipher::kBlock);
}

ObjectDecoder::ObjectDecoder(int flags, uint64_t stored_size, size_t max_data_size, bool digest,
                             PlainSink* sink)
    : enciphered_((flags & ObjectFormat::kEnciphered) != 0),
      compressed_((flags & ObjectFormat::kCompressed) != 0),
      stored_size_(stored_size),
      max_data_size_(max_data_size),
      want_digest_(digest),
      sink_(sink) {
  Start();
}

ObjectDecoder::~ObjectDecoder() {
  if (inflating_) inflateEnd(&stream_);
}

void ObjectDecoder::Fail(std::error_code ec) {
  // A cipher failure leaves entries in the thread's OpenSSL error queue; the TLS transport on
  // this same thread reads that queue to classify its own failures, so none may stay behind.
  if (ec == error::Code::decrypt_failed) ERR_clear_error();
  if (!error_) error_ = ec;
}

void ObjectDecoder::Start() {
  crc_ = crc32_z(0L, Z_NULL, 0);
  // Refused before anything is set up for it: no window, no thread, no byte handed on.
  const int flags =
      (enciphered_ ? ObjectFormat::kEnciphered : 0) | (compressed_ ? ObjectFormat::kCompressed : 0);
  if (LeastPlainSize(flags, stored_size_) > max_data_size_) {
    return Fail(error::Code::data_too_long);
  }
  // A large object's digest is made beside the inflate; where no thread can be had, here.
  if (want_digest_ && stored_size_ >= kBackgroundDigestFrom) {
    background_ = std::make_unique<BackgroundDigest>();
    if (!background_->Start()) background_.reset();
  }
  if (want_digest_ && !background_) {
    md_.reset(EVP_MD_CTX_new());
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) {
      return Fail(std::make_error_code(std::errc::not_enough_memory));
    }
  }
  if (enciphered_) {
    cipher_.reset(EVP_CIPHER_fetch(nullptr, cipher::kName, nullptr));
    if (!cipher_) return Fail(error::Code::decrypt_failed);
    // The final block is the last whole block; cipher text that is not whole blocks keeps its
    // broken tail there, and the final step fails it.
    const uint64_t tail = stored_size_ % cipher::kBlock != 0 ? stored_size_ % cipher::kBlock
                          : stored_size_ == 0                ? 0
                                                             : cipher::kBlock;
    body_ = stored_size_ - tail;
    last_chunk_ = stored_size_ == 0 ? 0 : (stored_size_ - 1) / kChunkSize * kChunkSize;
    const size_t window = window_for_test != 0 ? window_for_test : kWindow;
    window_size_ = static_cast<size_t>(std::min<uint64_t>(window, body_));
    if (window_size_ > 0) {
      window_.reset(new (std::nothrow) unsigned char[window_size_]);
      if (!window_) return Fail(std::make_error_code(std::errc::not_enough_memory));
    }
    std::memcpy(iv_, cipher::Iv(), sizeof(iv_));
  }
  if (compressed_) {
    if (inflateInit(&stream_) != Z_OK) return Fail(error::Code::unzip_failed);
    inflating_ = true;
    out_.reset(new (std::nothrow) unsigned char[kInflateStep]);
    if (!out_) return Fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

void ObjectDecoder::Feed(const char* data, size_t size) {
  size = static_cast<size_t>(std::min<uint64_t>(size, stored_size_ - fed_));
  fed_ += size;
  if (Failed() || size == 0) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (enciphered_) {
    Gather(bytes, size);
  } else {
    Plain(bytes, size);
  }
}

void ObjectDecoder::Finish() {
  if (Failed()) return;
  if (enciphered_) FinalStep();
  if (Failed()) return;
  if (background_) {
    if (!background_->Final(digest_)) Fail(std::make_error_code(std::errc::not_enough_memory));
  } else if (want_digest_) {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md_.get(), digest_.data(), &length) != 1) {
      Fail(std::make_error_code(std::errc::not_enough_memory));
    }
  }
}

void ObjectDecoder::Gather(const unsigned char* data, size_t size) {
  while (size > 0 && !Failed()) {
    const uint64_t at = window_start_ + window_fill_;
    if (at < body_) {
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>({size, window_size_ - window_fill_, body_ - at}));
      std::memcpy(window_.get() + window_fill_, data, n);
      window_fill_ += n;
      data += n;
      size -= n;
      if (window_fill_ == window_size_ || window_start_ + window_fill_ == body_) DecipherWindow();
    } else {
      // The final block: held back for the final step.
      const size_t n = std::min(size, sizeof(final_) - final_fill_);
      std::memcpy(final_ + final_fill_, data, n);
      final_fill_ += n;
      data += n;
      size -= n;
    }
  }
}

void ObjectDecoder::DecipherWindow() {
  const size_t n = window_fill_;
  unsigned char* w = window_.get();
  // The window's last cipher block chains the next window; deciphering in place overwrites it.
  unsigned char next_iv[cipher::kBlock];
  std::memcpy(next_iv, w + n - cipher::kBlock, cipher::kBlock);
  {
    StretchDecipher stretches(cipher_.get(), cipher::Key(), iv_, w, n);
    if (n >= kParallelMin && StretchDecipher::Threads() > 1) {
      stretches.Start(StretchDecipher::Threads());
    }
    for (size_t i = 0; i < stretches.Count(); ++i) {
      if (!stretches.Wait(i)) return Fail(error::Code::decrypt_failed);
      const uint64_t from = window_start_ + stretches.Begin(i);
      const uint64_t to = window_start_ + stretches.End(i);
      // Plain bytes of the last chunk wait for the final step's verdict on the pad bytes.
      const uint64_t taken_to = std::max(from, std::min(to, last_chunk_));
      if (taken_to > from) {
        Plain(w + stretches.Begin(i), static_cast<size_t>(taken_to - from));
        if (Failed()) return;
      }
      if (to > taken_to) {
        held_.append(reinterpret_cast<const char*>(w + (taken_to - window_start_)),
                     static_cast<size_t>(to - taken_to));
      }
    }
  }
  std::memcpy(iv_, next_iv, cipher::kBlock);
  window_start_ += n;
  window_fill_ = 0;
}

void ObjectDecoder::FinalStep() {
  if (fed_ != stored_size_ || stored_size_ - body_ != cipher::kBlock) {
    return Fail(error::Code::decrypt_failed);
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  unsigned char plain[2 * cipher::kBlock];
  int length = 0;
  int last = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher_.get(), cipher::Key(), iv_, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &length, final_, static_cast<int>(cipher::kBlock)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + length, &last) != 1) {
    return Fail(error::Code::decrypt_failed);
  }
  std::string held;
  held.swap(held_);
  Plain(reinterpret_cast<const unsigned char*>(held.data()), held.size());
  if (Failed()) return;
  Plain(plain, static_cast<size_t>(length + last));
}

void ObjectDecoder::Plain(const unsigned char* data, size_t size) {
  if (size == 0) return;
  if (compressed_) {
    Inflate(data, size);
  } else {
    Emit(data, size);
  }
}

void ObjectDecoder::Inflate(const unsigned char* data, size_t size) {
  do {
    // avail_in is 32 bits wide; a larger input goes in pieces.
    const size_t piece = std::min<size_t>(size, UINT_MAX);
    stream_.next_in = const_cast<unsigned char*>(data);
    stream_.avail_in = static_cast<uInt>(piece);
    do {
      stream_.next_out = out_.get();
      stream_.avail_out = static_cast<uInt>(kInflateStep);
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = kInflateStep - stream_.avail_out;
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
        return Fail(error::Code::unzip_failed);
      }
      Emit(out_.get(), produced);
      if (Failed()) return;
    } while (stream_.avail_out == 0);
    data += piece;
    size -= piece;
  } while (size > 0);
}

void ObjectDecoder::Emit(const unsigned char* data, size_t size) {
  if (size == 0) return;
  // plain_size_ never passes the bound: the piece that would take it past is not handed on.
  if (size > max_data_size_ - plain_size_) return Fail(error::Code::data_too_long);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(kSlice, size - done);
    crc_ = crc32_z(crc_, data + done, n);
    if (md_ && EVP_DigestUpdate(md_.get(), data + done, n) != 1) {
      return Fail(std::make_error_code(std::errc::not_enough_memory));
    }
    done += n;
  }
  if (background_) background_->Update(data, size);
  plain_size_ += size;
  if (sink_ != nullptr) {
    std::error_code ec;
    sink_->Write(reinterpret_cast<const char*>(data), size, ec);
    if (ec) store_error_ = ec;
  }
}

}  // namespace update::kzo
