/*
 * Wraps OpenSSL's AES key schedule and single-block calls behind one context struct; key_bits
 * turns a key length given in bytes or in bits into the bit count OpenSSL takes, so both key
 * setters refuse any other length with -1 before OpenSSL sees it.
 */
#include "aes.h"

namespace {

int key_bits(unsigned length) {
  switch (length) {
    // Bytes are scaled to bits, so 24 gives 192.
    case 16: case 24: case 32: return static_cast<int>(length * 8);
    case 128: case 192: case 256: return static_cast<int>(length);
    default: return -1;
  }
}

}  // namespace

int aes_set_encrypt_key(const unsigned char* key, unsigned length, aes_ctx* ctx) {
  int bits = key_bits(length);
  if (bits < 0 || AES_set_encrypt_key(key, bits, &ctx->schedule) != 0) return -1;
  return 0;
}

int aes_set_decrypt_key(const unsigned char* key, unsigned length, aes_ctx* ctx) {
  int bits = key_bits(length);
  if (bits < 0 || AES_set_decrypt_key(key, bits, &ctx->schedule) != 0) return -1;
  return 0;
}

void aes_encrypt_block(const unsigned char in[AES_BLOCK_BYTES], unsigned char out[AES_BLOCK_BYTES],
                       const aes_ctx* ctx) {
  AES_encrypt(in, out, &ctx->schedule);
}

void aes_decrypt_block(const unsigned char in[AES_BLOCK_BYTES], unsigned char out[AES_BLOCK_BYTES],
                       const aes_ctx* ctx) {
  AES_decrypt(in, out, &ctx->schedule);
}
