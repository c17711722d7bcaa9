/*
 * Derives a key block from a password and salt with PBKDF2-HMAC-SHA1, then encrypts or decrypts in
 * AES counter mode while an HMAC-SHA1 runs over the ciphertext. fcrypt_init must come first: it
 * splits the derived bytes into the AES key, the HMAC key and a 2-byte password verifier.
 * fcrypt_encrypt and fcrypt_decrypt may then be called on consecutive pieces of one stream, since
 * encr_pos carries the keystream position between calls. fcrypt_end gives 10 bytes of the code,
 * and fcrypt_wipe clears the key state.
 */
#include "fcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

int derive_key(const unsigned char* password, unsigned pwd_len, const unsigned char* salt,
               unsigned salt_len, unsigned iterations, unsigned char* key, unsigned key_len) {
  return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password), static_cast<int>(pwd_len),
                                salt, static_cast<int>(salt_len), static_cast<int>(iterations),
                                static_cast<int>(key_len), key) == 1
             ? 0
             : -1;
}

int fcrypt_init(int mode, const char* password, unsigned pwd_len, const unsigned char* salt,
                unsigned char verifier[FCRYPT_PWD_VER_LENGTH], fcrypt_ctx* ctx) {
  // These checks come before anything is written into ctx.
  if (pwd_len > FCRYPT_PWD_MAX) return FCRYPT_BAD_PASSWORD_LENGTH;
  if (mode < 1 || mode > 3) return FCRYPT_BAD_MODE;
  ctx->mode = static_cast<unsigned>(mode);
  ctx->pwd_len = pwd_len;

  const unsigned key_len = fcrypt_key_length(mode);
  // Sized for the largest mode: 2*32+2 = 66 bytes. Mode 1 derives only 2*16+2 = 34 of them.
  unsigned char kbuf[2 * 32 + FCRYPT_PWD_VER_LENGTH];
  if (derive_key(reinterpret_cast<const unsigned char*>(password), pwd_len, salt,
                 fcrypt_salt_length(mode), FCRYPT_KDF_ITERATIONS, kbuf,
                 2 * key_len + FCRYPT_PWD_VER_LENGTH) != 0) {
    OPENSSL_cleanse(kbuf, sizeof(kbuf));
    return FCRYPT_CRYPTO_FAILED;
  }
  // A full position makes the first byte start a new block, and a zero nonce makes that first
  // block's counter 1.
  ctx->encr_pos = AES_BLOCK_BYTES;
  std::memset(ctx->nonce, 0, sizeof(ctx->nonce));
  // rc is checked only at the end, so kbuf is cleansed on success and on failure alike.
  int rc = aes_set_encrypt_key(kbuf, key_len, &ctx->encr_ctx);
  hmac_sha1_begin(&ctx->auth_ctx);
  hmac_sha1_key(kbuf + key_len, key_len, &ctx->auth_ctx);
  std::memcpy(verifier, kbuf + 2 * key_len, FCRYPT_PWD_VER_LENGTH);
  OPENSSL_cleanse(kbuf, sizeof(kbuf));
  return rc == 0 ? 0 : FCRYPT_CRYPTO_FAILED;
}

void fcrypt_ctr(unsigned char* data, unsigned len, fcrypt_ctx* ctx) {
  unsigned pos = ctx->encr_pos;
  for (unsigned i = 0; i < len; ++i) {
    if (pos == AES_BLOCK_BYTES) {
      // The first 8 bytes are one little-endian 64-bit counter; the rest stay zero.
      for (unsigned j = 0; j < 8 && ++ctx->nonce[j] == 0; ++j) {
      }
      aes_encrypt_block(ctx->nonce, ctx->encr_bfr, &ctx->encr_ctx);
      pos = 0;
    }
    data[i] ^= ctx->encr_bfr[pos++];
  }
  ctx->encr_pos = pos;
}

void fcrypt_encrypt(unsigned char* data, unsigned len, fcrypt_ctx* ctx) {
  fcrypt_ctr(data, len, ctx);
  hmac_sha1_data(data, len, &ctx->auth_ctx);
}

void fcrypt_decrypt(unsigned char* data, unsigned len, fcrypt_ctx* ctx) {
  // Decryption MACs the data before the keystream is removed, so both directions authenticate the
  // same ciphertext.
  hmac_sha1_data(data, len, &ctx->auth_ctx);
  fcrypt_ctr(data, len, ctx);
}

int fcrypt_end(unsigned char mac[FCRYPT_MAC_LENGTH], fcrypt_ctx* ctx) {
  // The 10-byte length doubles as the success value that callers compare against.
  return hmac_sha1_end(mac, FCRYPT_MAC_LENGTH, &ctx->auth_ctx) == FCRYPT_MAC_LENGTH
             ? FCRYPT_MAC_LENGTH
             : FCRYPT_CRYPTO_FAILED;
}

void fcrypt_wipe(fcrypt_ctx* ctx) {
  OPENSSL_cleanse(ctx->nonce, sizeof(ctx->nonce));
  OPENSSL_cleanse(ctx->encr_bfr, sizeof(ctx->encr_bfr));
  OPENSSL_cleanse(&ctx->encr_ctx, sizeof(ctx->encr_ctx));
  ctx->auth_ctx.mac.reset();
}
