/*
 * Produces pseudo-random bytes from a 260-byte pool that an entropy function refills and the SHA-1
 * compression function stirs. prng_init must run first. prng_rand hands out the output buffer byte
 * by byte and refreshes both buffers once all 260 bytes are used. prng_end wipes the whole
 * context.
 */
#include "prng.h"

#include <openssl/crypto.h>

#include <cstring>

#include "sha1.h"

namespace {

constexpr unsigned kSlice = SHA1_DIGEST_SIZE;
constexpr unsigned kSlices = PRNG_POOL_LEN / kSlice;

// Stirs the 13 slices of 20 bytes in order. Each slice becomes the compression of the 64 bytes
// starting at it, chained from the slice before. Slice 0 chains from bytes 240-259, and slice 12
// reads bytes 240-259 and then wraps round to bytes 0-43.
void mix(unsigned char buf[PRNG_POOL_LEN]) {
  for (unsigned i = 0; i < kSlices; ++i) {
    const unsigned start = i * kSlice;
    const unsigned prev = start == 0 ? PRNG_POOL_LEN - kSlice : start - kSlice;
    uint32_t state[5];
    std::memcpy(state, buf + prev, sizeof(state));
    unsigned char block[SHA1_BLOCK_SIZE];
    for (unsigned k = 0; k < SHA1_BLOCK_SIZE; ++k) block[k] = buf[(start + k) % PRNG_POOL_LEN];
    sha1_compile(state, block);
    std::memcpy(buf + start, state, sizeof(state));
    OPENSSL_cleanse(state, sizeof(state));
    OPENSSL_cleanse(block, sizeof(block));
  }
}

// The new output is the previous pool, stirred. The new pool is fresh entropy XORed with the
// complement of that previous pool, then stirred.
int refresh(prng_ctx* ctx) {
  std::memcpy(ctx->obuf, ctx->rbuf, PRNG_POOL_LEN);
  unsigned filled = 0;
  while (filled < PRNG_POOL_LEN) {
    int got = ctx->entropy(ctx->rbuf + filled, PRNG_POOL_LEN - filled);
    if (got <= 0) return -1;
    // An entropy function that claims more than was asked for is counted only up to the bytes
    // still missing.
    filled += static_cast<unsigned>(got) > PRNG_POOL_LEN - filled ? PRNG_POOL_LEN - filled
                                                                    : static_cast<unsigned>(got);
  }
  for (unsigned i = 0; i < PRNG_POOL_LEN; ++i) ctx->rbuf[i] ^= static_cast<unsigned char>(~ctx->obuf[i]);
  mix(ctx->rbuf);
  mix(ctx->obuf);
  return 0;
}

}  // namespace

int prng_init(prng_entropy_fn entropy, prng_ctx* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->entropy = entropy;
  if (entropy == nullptr || refresh(ctx) != 0) {
    prng_end(ctx);
    return -1;
  }
  for (int i = 0; i < 20; ++i) mix(ctx->rbuf);
  if (refresh(ctx) != 0) {
    prng_end(ctx);
    return -1;
  }
  return 0;
}

int prng_rand(unsigned char* out, unsigned count, prng_ctx* ctx) {
  for (unsigned i = 0; i < count; ++i) {
    if (ctx->pos >= PRNG_POOL_LEN) {
      if (refresh(ctx) != 0) {
        OPENSSL_cleanse(out, count);
        return -1;
      }
      ctx->pos = 0;
    }
    out[i] = ctx->obuf[ctx->pos++];
  }
  return 0;
}

void prng_end(prng_ctx* ctx) { OPENSSL_cleanse(ctx, sizeof(*ctx)); }
