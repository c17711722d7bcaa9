// Turns one object's stored data into plain data as its bytes come, in pieces of any size:
// deciphered window by window (a large window on several threads), inflated into a fixed buffer,
// checksummed (and digested when asked) in the same pass and handed to a sink. Memory does not
// grow with the object: one window of cipher text, one inflate buffer.
//
// The outcome is that of one DES-CBC stream walked in 64 KiB chunks, each inflated before the
// next is deciphered: the cipher's final step, which judges the pad bytes, runs before any plain
// byte of the last such chunk is taken, so that when both the pad bytes and the data before them
// are bad the same failure is reported.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "kzo/background_digest.h"
#include "ssl_ptr.h"

namespace update::kzo {

class PlainSink;

class ObjectDecoder {
 public:
  // Bytes of cipher text deciphered as one window.
  static constexpr size_t kWindow = size_t{8} << 20;
  // Output space inflate is given per call.
  static constexpr size_t kInflateStep = 256 * 1024;

  // `stored_size` stored bytes (at least one) coded as `flags` say, to no more than
  // `max_data_size` plain bytes: data that comes to more fails with data_too_long, at once when
  // its stored length alone says so (LeastPlainSize), otherwise as soon as its plain data reaches
  // past the bound, before a byte past it is handed on. `sink` (may be null: the data is only
  // counted) takes the plain data in order.
  ObjectDecoder(int flags, uint64_t stored_size, size_t max_data_size, bool digest,
                PlainSink* sink);
  ~ObjectDecoder();
  ObjectDecoder(const ObjectDecoder&) = delete;
  ObjectDecoder& operator=(const ObjectDecoder&) = delete;

  // The next stored bytes; no more than stored_size in all. Once Failed(), bytes are dropped.
  void Feed(const char* data, size_t size);
  // Every stored byte has been fed: the cipher's final step, the end of the checksums.
  void Finish();

  bool Failed() const { return error_ || store_error_; }
  // The object's own fault (decrypt_failed, unzip_failed, data_too_long, or no memory for the
  // digest).
  const std::error_code& Error() const { return error_; }
  // The sink's fault: not the object's.
  const std::error_code& StoreError() const { return store_error_; }

  // After Finish without failure.
  uint64_t PlainSize() const { return plain_size_; }
  uint32_t Checksum() const { return static_cast<uint32_t>(crc_); }
  const std::array<uint8_t, 32>& Digest() const { return digest_; }

  // The fewest plain bytes `stored_size` stored bytes coded as `flags` say can come to: all of
  // them when stored as they are, all but the pad bytes (at most a cipher block) when only
  // enciphered, none when compressed.
  static uint64_t LeastPlainSize(int flags, uint64_t stored_size);

  // The window in place of kWindow (a multiple of 8, at least 8), or kWindow again for 0; for
  // tests that walk window edges with small data.
  static void SetWindowForTest(size_t window);

 private:
  void Start();
  // Plain text in order: inflated, or taken as it is.
  void Plain(const unsigned char* data, size_t size);
  void Inflate(const unsigned char* data, size_t size);
  // Plain data out: checksums, count, sink.
  void Emit(const unsigned char* data, size_t size);
  // Cipher text into the window, deciphered whenever the window is full or holds the last of
  // the blocks before the final one.
  void Gather(const unsigned char* data, size_t size);
  void DecipherWindow();
  void FinalStep();
  void Fail(std::error_code ec);

  const bool enciphered_;
  const bool compressed_;
  const uint64_t stored_size_;
  const size_t max_data_size_;
  const bool want_digest_;
  PlainSink* const sink_;

  std::error_code error_;
  std::error_code store_error_;
  uint64_t fed_ = 0;
  uint64_t plain_size_ = 0;
  unsigned long crc_ = 0;
  std::array<uint8_t, 32> digest_{};
  MdCtxPtr md_;
  std::unique_ptr<BackgroundDigest> background_;

  // Deciphering: cipher bytes [0, body_) go through windows, [body_, stored_size_) are the final
  // block (whole when tail is 8 bytes). Plain bytes from last_chunk_ on wait for the final step.
  CipherPtr cipher_;
  uint64_t body_ = 0;
  uint64_t last_chunk_ = 0;
  uint64_t window_start_ = 0;  // cipher offset of window_[0]
  std::unique_ptr<unsigned char[]> window_;
  size_t window_size_ = 0;
  size_t window_fill_ = 0;
  unsigned char iv_[8] = {};
  unsigned char final_[8] = {};
  size_t final_fill_ = 0;
  std::string held_;  // plain bytes of the last chunk, before the final step

  // Inflating.
  z_stream stream_{};
  bool inflating_ = false;
  std::unique_ptr<unsigned char[]> out_;
};

}  // namespace update::kzo
