// Password-based key set-up and counter-mode encryption with a truncated HMAC-SHA1: the inner
// layer of the value encryption container.
#pragma once

#include "aes.h"
#include "sha1.h"

enum {
  FCRYPT_PWD_MAX = 128,
  FCRYPT_PWD_VER_LENGTH = 2,
  FCRYPT_MAC_LENGTH = 10,
  FCRYPT_KDF_ITERATIONS = 1000,
  FCRYPT_BAD_PASSWORD_LENGTH = -100,
  FCRYPT_BAD_MODE = -101,
  FCRYPT_CRYPTO_FAILED = -102,
};

// Salt length for a mode (1 to 3): 8, 12 or 16 bytes.
constexpr unsigned fcrypt_salt_length(int mode) { return 4u * static_cast<unsigned>(mode) + 4u; }
// AES key length for a mode: 16, 24 or 32 bytes.
constexpr unsigned fcrypt_key_length(int mode) { return 8u * (static_cast<unsigned>(mode) + 1u); }

struct fcrypt_ctx {
  unsigned char nonce[AES_BLOCK_BYTES];       // counter block
  unsigned char encr_bfr[AES_BLOCK_BYTES];    // keystream block
  aes_ctx encr_ctx;
  hmac_ctx auth_ctx;
  unsigned encr_pos;
  unsigned pwd_len;
  unsigned mode;
};

int fcrypt_init(int mode, const char* password, unsigned pwd_len, const unsigned char* salt,
                unsigned char verifier[FCRYPT_PWD_VER_LENGTH], fcrypt_ctx* ctx);
void fcrypt_encrypt(unsigned char* data, unsigned len, fcrypt_ctx* ctx);
void fcrypt_decrypt(unsigned char* data, unsigned len, fcrypt_ctx* ctx);
// Counter mode alone, without touching the authentication code.
void fcrypt_ctr(unsigned char* data, unsigned len, fcrypt_ctx* ctx);
// Writes the first 10 bytes of the code and returns 10, or FCRYPT_CRYPTO_FAILED.
int fcrypt_end(unsigned char mac[FCRYPT_MAC_LENGTH], fcrypt_ctx* ctx);
// Wipes the key schedule and the counter state.
void fcrypt_wipe(fcrypt_ctx* ctx);

// PBKDF2 with HMAC-SHA1; 0, or -1 when the crypto library failed.
int derive_key(const unsigned char* password, unsigned pwd_len, const unsigned char* salt,
               unsigned salt_len, unsigned iterations, unsigned char* key, unsigned key_len);
