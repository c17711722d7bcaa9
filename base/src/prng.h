// The salt generator of the value encryption container: a 260-byte pool stirred with the SHA-1
// compression function and refilled from an entropy function.
#pragma once

#include <cstdint>

enum { PRNG_POOL_LEN = 260 };

// Fills up to `size` bytes of `buf` and returns how many it filled; 0 or less means no entropy
// could be had.
using prng_entropy_fn = int (*)(unsigned char* buf, unsigned size);

struct prng_ctx {
  unsigned char rbuf[PRNG_POOL_LEN];  // pool
  unsigned char obuf[PRNG_POOL_LEN];  // output buffer
  unsigned pos;                       // read position in obuf
  prng_entropy_fn entropy;
};

// 0, or -1 when the entropy function gave nothing (the context is wiped then).
int prng_init(prng_entropy_fn entropy, prng_ctx* ctx);
// 0, or -1 when a refill found no entropy (`out` is wiped then).
int prng_rand(unsigned char* out, unsigned count, prng_ctx* ctx);
void prng_end(prng_ctx* ctx);
