// DES-CBC deciphering of a large stretch of stored data on several threads at once, in place.
//
// Deciphering one CBC block needs only that block and the cipher block before it, so the stored
// data can be cut into stretches that are deciphered independently, once the cipher block
// before each stretch has been kept aside (deciphering in place overwrites it). Worker threads
// take the stretches in order; the caller takes the plain text up in the same order, waiting
// only for the stretch it needs next, so deciphering runs ahead of whatever consumes the plain
// text. Memory does not grow: the plain text takes the place of the cipher text.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace update::kzo {

class StretchDecipher {
 public:
  static constexpr size_t kBlock = 8;
  // Bytes deciphered as one piece of work.
  static constexpr size_t kStretch = size_t{1} << 20;

  // `data` holds `size` bytes of cipher text (a multiple of kBlock) that continue a CBC stream
  // whose previous cipher block (or initialisation vector) is `iv`. Only whole blocks are
  // deciphered: pad bytes are the caller's business. Nothing starts before Start().
  StretchDecipher(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                  unsigned char* data, size_t size);
  ~StretchDecipher();
  StretchDecipher(const StretchDecipher&) = delete;
  StretchDecipher& operator=(const StretchDecipher&) = delete;

  // Starts up to `threads` workers. Threads that cannot be had are done without: the caller's
  // own thread deciphers whatever no worker has taken by the time it is needed.
  void Start(size_t threads);

  size_t Count() const { return done_.size(); }
  // Bytes [Begin(i), End(i)) make up stretch i.
  size_t Begin(size_t i) const { return i * kStretch; }
  size_t End(size_t i) const { return i + 1 == Count() ? size_ : (i + 1) * kStretch; }

  // Blocks until stretch i is plain text (deciphering it here if no worker has taken it yet);
  // false when deciphering it failed.
  bool Wait(size_t i);

  // How many threads to use on this machine: the processors this process may run on, with a
  // small cap (a few threads already decipher faster than inflate takes the result up).
  static size_t Threads();

 private:
  using Block = std::array<unsigned char, kBlock>;

  void Work();
  // Deciphers stretch i in place with `ctx`; false on failure.
  bool Decipher(EVP_CIPHER_CTX* ctx, size_t i);
  void Finish(size_t i, bool ok);
  void Stop();

  const EVP_CIPHER* cipher_;
  const unsigned char* key_;
  unsigned char* data_;
  const size_t size_;
  // The cipher block before each stretch, kept before anything is deciphered.
  std::vector<Block> ivs_;

  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  enum State : char { kPending, kPlain, kFailed };
  std::vector<State> done_;  // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace update::kzo
