// The bare compression function is only reachable through the low-level SHA-1 interface.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "sha1.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>

void sha1_begin(sha1_ctx* ctx) { SHA1_Init(&ctx->state); }

void sha1_hash(const unsigned char* data, unsigned long len, sha1_ctx* ctx) {
  SHA1_Update(&ctx->state, data, len);
}

// The state is wiped after the digest is written, so the context must be begun again before any
// reuse.
void sha1_end(unsigned char hval[SHA1_DIGEST_SIZE], sha1_ctx* ctx) {
  SHA1_Final(hval, &ctx->state);
  OPENSSL_cleanse(&ctx->state, sizeof(ctx->state));
}

// Initialises a context only to have a valid one, then overwrites its chaining value with `state`.
// SHA1_Transform runs the compression on the single block, and the result is copied back. The
// context is wiped before returning because it holds that chaining value.
void sha1_compile(uint32_t state[5], const unsigned char block[SHA1_BLOCK_SIZE]) {
  SHA_CTX c;
  SHA1_Init(&c);
  c.h0 = state[0];
  c.h1 = state[1];
  c.h2 = state[2];
  c.h3 = state[3];
  c.h4 = state[4];
  SHA1_Transform(&c, block);
  state[0] = c.h0;
  state[1] = c.h1;
  state[2] = c.h2;
  state[3] = c.h3;
  state[4] = c.h4;
  OPENSSL_cleanse(&c, sizeof(c));
}

void sha1(unsigned char hval[SHA1_DIGEST_SIZE], const unsigned char* data, unsigned long len) {
  sha1_ctx c;
  sha1_begin(&c);
  sha1_hash(data, len, &c);
  sha1_end(hval, &c);
}

// Resets the context for a new code: it wipes any key left from before, clears both flags and
// creates a fresh HMAC context. When that creation fails, failed is set and the final call answers
// -1.
void hmac_sha1_begin(hmac_ctx* ctx) {
  OPENSSL_cleanse(ctx->key.data(), ctx->key.size());
  ctx->key.clear();
  ctx->keyed = false;
  ctx->failed = false;
  const base::CPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  ctx->mac.reset(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  if (!ctx->mac) ctx->failed = true;
}

// A key may arrive in pieces; each piece is appended until start_mac uses the whole.
void hmac_sha1_key(const unsigned char* key, unsigned long key_len, hmac_ctx* ctx) {
  ctx->key.insert(ctx->key.end(), key, key + key_len);
}

namespace {

// Runs once, at the first data or at the end, with the gathered key and SHA1 as digest. The key
// copy is wiped either way, and keyed is set even when init failed, so failed alone records the
// error. An empty key passes a non-null pointer with length 0.
void start_mac(hmac_ctx* ctx) {
  if (ctx->keyed || ctx->failed) return;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  static const unsigned char empty = 0;
  const unsigned char* key = ctx->key.empty() ? &empty : ctx->key.data();
  if (EVP_MAC_init(ctx->mac.get(), key, ctx->key.size(), params) != 1) ctx->failed = true;
  OPENSSL_cleanse(ctx->key.data(), ctx->key.size());
  ctx->key.clear();
  ctx->keyed = true;
}

}  // namespace

void hmac_sha1_data(const unsigned char* data, unsigned long data_len, hmac_ctx* ctx) {
  start_mac(ctx);
  // Empty data only completes the keying.
  if (ctx->failed || data_len == 0) return;
  if (EVP_MAC_update(ctx->mac.get(), data, data_len) != 1) ctx->failed = true;
}

// The context is released on every path, so hmac_sha1_begin must run again before reuse. Example:
// a mac_len of 32 writes 20 bytes and answers 20, and a mac_len of 12 writes the first 12 bytes
// and answers 12.
int hmac_sha1_end(unsigned char* mac, unsigned long mac_len, hmac_ctx* ctx) {
  start_mac(ctx);
  unsigned char full[EVP_MAX_MD_SIZE];
  size_t out_len = 0;
  if (ctx->failed || EVP_MAC_final(ctx->mac.get(), full, &out_len, sizeof(full)) != 1 ||
      out_len != SHA1_DIGEST_SIZE) {
    ctx->mac.reset();
    return -1;
  }
  if (mac_len > SHA1_DIGEST_SIZE) mac_len = SHA1_DIGEST_SIZE;
  std::memcpy(mac, full, mac_len);
  OPENSSL_cleanse(full, sizeof(full));
  ctx->mac.reset();
  return static_cast<int>(mac_len);
}

// Runs the begin, key, data and end steps on a local context and answers what the end step
// answers.
int hmac_sha1(const unsigned char* key, unsigned long key_len, const unsigned char* data,
              unsigned long data_len, unsigned char* mac, unsigned long mac_len) {
  hmac_ctx c;
  hmac_sha1_begin(&c);
  hmac_sha1_key(key, key_len, &c);
  hmac_sha1_data(data, data_len, &c);
  return hmac_sha1_end(mac, mac_len, &c);
}
