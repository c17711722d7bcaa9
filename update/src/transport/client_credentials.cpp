/*
 * Holds the built-in client certificate, key and key pass phrase as ciphertext, and opens each one
 * through a decrypting BIO chain keyed by the credential key, which is decoded at compile time.
 * The pass-phrase callback deciphers the pass phrase straight into OpenSSL's buffer, so it is
 * never kept in a string.
 */
#include "transport/client_credentials.h"

#include <openssl/evp.h>

#include <array>
#include <cstddef>

#include "settings.h"
#include "string_util.h"

namespace update {

namespace {

// The 32 hex digits become 16 bytes pair by pair, high digit first: the pair "a3" gives 10*16+3 =
// 163. Running at compile time means a bad digit fails the build.
constexpr std::array<unsigned char, 16> CredentialKey() {
  // 33 is the 32 digits plus the terminating NUL.
  static_assert(sizeof settings::credential_key == 33, "the credential key is 32 hex digits");
  std::array<unsigned char, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<unsigned char>(
        base::HexDigitValue(settings::credential_key[2 * i]) * 16 +
        base::HexDigitValue(settings::credential_key[2 * i + 1]));
  }
  return key;
}

constexpr std::array<unsigned char, 16> kCredentialKey = CredentialKey();

}  // namespace

#include "client_credentials.inc"

Ciphertext::~Ciphertext() = default;

const unsigned char* ClientCert::Data() const { return data_; }
int ClientCert::Size() const { return static_cast<int>(sizeof data_); }

const unsigned char* ClientKey::Data() const { return data_; }
int ClientKey::Size() const { return static_cast<int>(sizeof data_); }

const unsigned char* ClientKeyPassword::Data() const { return data_; }
int ClientKeyPassword::Size() const { return static_cast<int>(sizeof data_); }

BioChainPtr OpenCiphertext(const Ciphertext& text) {
  static const unsigned char kZeroIV[16] = {};
  BioChainPtr mem(BIO_new_mem_buf(text.Data(), text.Size()));
  if (!mem) return nullptr;
  BioChainPtr cipher(BIO_new(BIO_f_cipher()));
  if (!cipher) return nullptr;
  if (BIO_set_cipher(cipher.get(), EVP_aes_128_cbc(), kCredentialKey.data(), kZeroIV, 0) != 1) {
    return nullptr;
  }
  BioChainPtr buffer(BIO_new(BIO_f_buffer()));
  if (!buffer) return nullptr;
  // The BIOs are pushed only after all three exist, so an early return frees each one on its own;
  // from here on, buffer owns the whole chain.
  BIO_push(cipher.get(), mem.release());
  BIO_push(buffer.get(), cipher.release());
  return buffer;
}

int ClientKey::PasswordCallback(char* buf, int size, int, void*) {
  if (!buf || size <= 0) return -1;
  BioChainPtr chain = OpenCiphertext(ClientKeyPassword());
  if (!chain) return -1;
  // A single read of at most size bytes: a longer pass phrase is cut, and a read of 0 counts as
  // failure.
  const int n = BIO_read(chain.get(), buf, size);
  return n > 0 ? n : -1;
}

}  // namespace update
