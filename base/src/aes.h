// Single-block AES with 128-, 192- and 256-bit keys: the block cipher under the counter mode of
// the value encryption container.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/aes.h>

enum { AES_BLOCK_BYTES = 16 };

struct aes_ctx {
  AES_KEY schedule;
};

// `length` is the key length in bytes (16, 24, 32) or bits (128, 192, 256); 0 on success, -1 for
// any other length.
int aes_set_encrypt_key(const unsigned char* key, unsigned length, aes_ctx* ctx);
int aes_set_decrypt_key(const unsigned char* key, unsigned length, aes_ctx* ctx);
void aes_encrypt_block(const unsigned char in[AES_BLOCK_BYTES], unsigned char out[AES_BLOCK_BYTES],
                       const aes_ctx* ctx);
void aes_decrypt_block(const unsigned char in[AES_BLOCK_BYTES], unsigned char out[AES_BLOCK_BYTES],
                       const aes_ctx* ctx);
