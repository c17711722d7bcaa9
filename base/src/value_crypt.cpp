/*
 * Seals and opens a password-based container laid out as salt, password verifier, ciphertext and
 * authentication code. crypt_buffer copies and length-checks the password, then hands the copy to
 * seal_container or open_container. Both wipe the copy as soon as the key context is derived. The
 * salt comes from a PRNG seeded by getrandom. The file functions wrap whole files around the
 * buffer calls, and hex2bin and bin2hex convert containers to and from hex text.
 */
#include "value_crypt.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "c_ptr.h"
#include "fcrypt.h"
#include "prng.h"

namespace {

constexpr unsigned kPasswordCut = 1024;

using base::FilePtr;

// Wipes the caller's password copy on every path.
struct PasswordCopy {
  char text[kPasswordCut + 1] = {};
  ~PasswordCopy() { OPENSSL_cleanse(text, sizeof(text)); }
};

struct ContextGuard {
  fcrypt_ctx ctx{};
  ~ContextGuard() { fcrypt_wipe(&ctx); }
};

struct PrngGuard {
  prng_ctx ctx{};
  ~PrngGuard() { prng_end(&ctx); }
};

// The password's length picks the mode and with it the salt length: 20 characters give 1, 40 give
// 2, 48 or more give 3.
int mode_for(unsigned len) {
  if (len < 32) return 1;
  if (len < 48) return 2;
  return 3;
}

int entropy_for_prng(unsigned char* buf, unsigned size) {
  return crypt_entropy(reinterpret_cast<char*>(buf), size);
}

int open_container(const unsigned char* in, int in_len, unsigned char* out, int* io_len,
                   PasswordCopy& pwd, unsigned len) {
  const int mode = mode_for(len);
  const int salt_len = static_cast<int>(fcrypt_salt_length(mode));
  if (in_len >= *io_len - 19) return VALUE_CRYPT_LENGTH;
  if (in_len < salt_len) return VALUE_CRYPT_LENGTH;

  ContextGuard c;
  unsigned char verifier[FCRYPT_PWD_VER_LENGTH];
  // The key context and the expected verifier are derived from the password and the salt at the
  // container's start; the password copy is wiped right after, before the result is checked.
  int rc = fcrypt_init(mode, pwd.text, len, in, verifier, &c.ctx);
  OPENSSL_cleanse(pwd.text, sizeof(pwd.text));
  if (rc != 0) return rc == FCRYPT_BAD_PASSWORD_LENGTH ? VALUE_CRYPT_LONG_PASSWORD : rc;

  // The verifier is compared in constant time; a mismatch reports a wrong password, told apart
  // from a forged body, whose code is checked later.
  if (in_len - salt_len <= 1) return VALUE_CRYPT_LENGTH;
  if (CRYPTO_memcmp(in + salt_len, verifier, FCRYPT_PWD_VER_LENGTH) != 0)
    return VALUE_CRYPT_BAD_PASSWORD;
  if (in_len < salt_len + FCRYPT_PWD_VER_LENGTH ||
      in_len - (salt_len + FCRYPT_PWD_VER_LENGTH) <= FCRYPT_MAC_LENGTH - 1)
    return VALUE_CRYPT_LENGTH;

  // n is the ciphertext length: the container minus salt, verifier and code.
  const int n = in_len - salt_len - FCRYPT_PWD_VER_LENGTH - FCRYPT_MAC_LENGTH;
  const unsigned char* ciphertext = in + salt_len + FCRYPT_PWD_VER_LENGTH;
  // The code is checked before anything is deciphered, so a forged container never puts
  // plain text into the caller's buffer.
  hmac_sha1_data(ciphertext, static_cast<unsigned>(n), &c.ctx.auth_ctx);
  unsigned char mac[FCRYPT_MAC_LENGTH];
  if (fcrypt_end(mac, &c.ctx) != FCRYPT_MAC_LENGTH) return FCRYPT_CRYPTO_FAILED;
  if (CRYPTO_memcmp(mac, ciphertext + n, FCRYPT_MAC_LENGTH) != 0) {
    *io_len = 0;
    return VALUE_CRYPT_BAD_MAC;
  }
  // Deciphering runs in place in out; memmove allows out to overlap in.
  std::memmove(out, ciphertext, static_cast<size_t>(n));
  fcrypt_ctr(out, static_cast<unsigned>(n), &c.ctx);
  *io_len = n;
  return VALUE_CRYPT_OK;
}

int seal_container(const unsigned char* in, int in_len, unsigned char* out, int* io_len,
                   PasswordCopy& pwd, unsigned len) {
  const int mode = mode_for(len);
  const int salt_len = static_cast<int>(fcrypt_salt_length(mode));
  if (in_len < 0 || in_len + 27 >= *io_len) return VALUE_CRYPT_LENGTH;

  {
    PrngGuard prng;
    if (prng_init(entropy_for_prng, &prng.ctx) != 0 ||
        prng_rand(out, static_cast<unsigned>(salt_len), &prng.ctx) != 0)
      return VALUE_CRYPT_NO_RANDOM;
  }

  ContextGuard c;
  // The salt just written at out's start feeds the key derivation, and the verifier is written
  // directly after it.
  unsigned char* verifier = out + salt_len;
  int rc = fcrypt_init(mode, pwd.text, len, out, verifier, &c.ctx);
  OPENSSL_cleanse(pwd.text, sizeof(pwd.text));
  if (rc != 0) return rc == FCRYPT_BAD_PASSWORD_LENGTH ? VALUE_CRYPT_LONG_PASSWORD : rc;

  unsigned char* body = verifier + FCRYPT_PWD_VER_LENGTH;
  std::memmove(body, in, static_cast<size_t>(in_len));
  fcrypt_encrypt(body, static_cast<unsigned>(in_len), &c.ctx);
  if (fcrypt_end(body + in_len, &c.ctx) != FCRYPT_MAC_LENGTH) return FCRYPT_CRYPTO_FAILED;
  *io_len = salt_len + FCRYPT_PWD_VER_LENGTH + in_len + FCRYPT_MAC_LENGTH;
  return VALUE_CRYPT_OK;
}

}  // namespace

int crypt_buffer(const char* in, int in_len, char* out, int* io_len, int direction,
                 const char* password) {
  PasswordCopy pwd;
  // Only the first 1024 characters are used; the buffer's extra zero byte keeps the copy
  // terminated, and a null password leaves it empty, which fails the length check.
  if (password != nullptr) std::strncpy(pwd.text, password, kPasswordCut);
  const unsigned len = static_cast<unsigned>(std::strlen(pwd.text));
  // Passwords of 7 characters or fewer are refused before any other argument is examined.
  if (len <= 7) return VALUE_CRYPT_SHORT_PASSWORD;
  if (in == nullptr || out == nullptr || io_len == nullptr) return VALUE_CRYPT_LENGTH;
  auto* src = reinterpret_cast<const unsigned char*>(in);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  return direction == VALUE_CRYPT_ENCRYPT ? seal_container(src, in_len, dst, io_len, pwd, len)
                                          : open_container(src, in_len, dst, io_len, pwd, len);
}

int encrypt_buffer(const char* in, int in_len, char* out, int* io_len, const char* password) {
  return crypt_buffer(in, in_len, out, io_len, VALUE_CRYPT_ENCRYPT, password);
}

int decrypt_buffer(const char* in, int in_len, char* out, int* io_len, const char* password) {
  return crypt_buffer(in, in_len, out, io_len, VALUE_CRYPT_DECRYPT, password);
}

int hex2bin(const char* hex, int hex_len, char* out, int* io_len) {
  // Each hex pair becomes one byte; *io_len must hold at least hex_len / 2 bytes and receives that
  // count, and no terminator is written.
  if (hex_len % 2 != 0 || *io_len < hex_len / 2) return VALUE_CRYPT_LENGTH;
  *io_len = hex_len / 2;
  for (int i = 0; i < hex_len / 2; ++i) {
    char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
    out[i] = static_cast<char>(std::strtol(pair, nullptr, 16) & 0xff);
  }
  return VALUE_CRYPT_OK;
}

int bin2hex(const unsigned char* in, int len, char* out, int* io_len) {
  // Strictly more than 2 × len is required so the null after the digits fits: one byte 0xab needs
  // 3, giving "ab" and its terminator.
  if (*io_len <= 2 * len) return VALUE_CRYPT_LENGTH;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 0x0f];
  }
  if (len > 0) out[2 * len] = '\0';
  *io_len = 2 * len;
  return VALUE_CRYPT_OK;
}

namespace {

// Reads a whole file into `extra` more zeroed bytes than it holds; -1 when it cannot.
int read_whole(const char* path, std::unique_ptr<char[]>& buf, long& size, long extra) {
  FilePtr f(std::fopen(path, "rbe"));
  if (!f) return -1;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return -1;
  size = std::ftell(f.get());
  // The size plus the extra bytes must fit an int, since the buffer functions take int lengths.
  if (size < 0 || size > 0x7fffffffL - extra || std::fseek(f.get(), 0, SEEK_SET) != 0) return -1;
  // The trailing () zeroes the allocation, extra bytes included.
  buf.reset(new (std::nothrow) char[static_cast<size_t>(size + extra)]());
  if (!buf) return -1;
  if (std::fread(buf.get(), 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) {
    std::fprintf(stderr, "fread() failed [%d]", errno);
    return -1;
  }
  return 0;
}

}  // namespace

int encrypt_file(const char* from, const char* to, const char* password) {
  std::unique_ptr<char[]> plain;
  long size = 0;
  if (read_whole(from, plain, size, 1) != 0) return -1;
  FilePtr target(std::fopen(to, "wbe"));
  if (!target) return -1;
  int cap = static_cast<int>(size) + 28;
  std::unique_ptr<char[]> sealed(new (std::nothrow) char[static_cast<size_t>(cap)]);
  if (!sealed) return -1;
  int rc = encrypt_buffer(plain.get(), static_cast<int>(size), sealed.get(), &cap, password);
  // The plain text is wiped as soon as it is sealed, whether or not sealing succeeded.
  OPENSSL_cleanse(plain.get(), static_cast<size_t>(size));
  if (rc != 0) return rc;
  if (std::fwrite(sealed.get(), 1, static_cast<size_t>(cap), target.get()) !=
      static_cast<size_t>(cap))
    return -1;
  // The file is closed explicitly so that a failed final flush is reported as -1.
  return std::fclose(target.release()) == 0 ? 0 : -1;
}

char* decrypt_file(const char* path, const char* password) {
  std::unique_ptr<char[]> sealed;
  long size = 0;
  if (read_whole(path, sealed, size, 0) != 0) return nullptr;
  const size_t cap = static_cast<size_t>(size) + 29;
  // calloc zeroes the buffer, so the deciphered text, shorter than the file, is always followed by
  // a null and can be used as a C string; the caller frees it.
  char* plain = static_cast<char*>(std::calloc(cap, 1));
  if (plain == nullptr) return nullptr;
  int io_len = static_cast<int>(cap);
  if (decrypt_buffer(sealed.get(), static_cast<int>(size), plain, &io_len, password) != 0) {
    OPENSSL_cleanse(plain, cap);
    std::free(plain);
    return nullptr;
  }
  return plain;
}

int gen_random_bytes(char* buf, unsigned size) {
  ssize_t got;
  do {
    // Retries only when interrupted; a partial read is returned as its count.
    got = getrandom(buf, size, 0);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? static_cast<int>(got) : 0;
}

int crypt_entropy(char* buf, unsigned size) { return gen_random_bytes(buf, size); }
