// SHA-1 and HMAC-SHA1 in the shape the value encryption container uses them: incremental
// contexts, a bare compression function, and results truncated to the length asked for.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "c_ptr.h"

enum { SHA1_BLOCK_SIZE = 64, SHA1_DIGEST_SIZE = 20 };

struct sha1_ctx {
  SHA_CTX state;
};

void sha1_begin(sha1_ctx* ctx);
void sha1_hash(const unsigned char* data, unsigned long len, sha1_ctx* ctx);
void sha1_end(unsigned char hval[SHA1_DIGEST_SIZE], sha1_ctx* ctx);
// One run of the compression function: `state` is the chaining value in and the result out,
// `block` the 64-byte message block whose 16 words are read big-endian.
void sha1_compile(uint32_t state[5], const unsigned char block[SHA1_BLOCK_SIZE]);
void sha1(unsigned char hval[SHA1_DIGEST_SIZE], const unsigned char* data, unsigned long len);

struct hmac_ctx {
  base::CPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> mac;
  std::vector<unsigned char> key;  // gathered until the first data arrives
  bool keyed = false;
  bool failed = false;
};

void hmac_sha1_begin(hmac_ctx* ctx);
void hmac_sha1_key(const unsigned char* key, unsigned long key_len, hmac_ctx* ctx);
void hmac_sha1_data(const unsigned char* data, unsigned long data_len, hmac_ctx* ctx);
// Writes the first mac_len bytes (at most 20) of the code; returns how many were written, or
// -1 when the crypto library failed.
int hmac_sha1_end(unsigned char* mac, unsigned long mac_len, hmac_ctx* ctx);
int hmac_sha1(const unsigned char* key, unsigned long key_len, const unsigned char* data,
              unsigned long data_len, unsigned char* mac, unsigned long mac_len);
