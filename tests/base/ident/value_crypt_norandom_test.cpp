// The kernel refuses random bytes here (getrandom is replaced in this program): enciphering must
// fail rather than fall back to a predictable salt.
#include <gtest/gtest.h>
#include <sys/random.h>

#include <cerrno>

#include "value_crypt.h"

extern "C" ssize_t getrandom(void*, size_t, unsigned int) {
  errno = ENOSYS;
  return -1;
}

TEST(ValueCryptNoRandom, EncryptFailsWithoutKernelRandomness) {
  char buf[16];
  EXPECT_EQ(gen_random_bytes(buf, sizeof(buf)), 0);
  EXPECT_EQ(crypt_entropy(buf, sizeof(buf)), 0);
  char out[64] = {};
  int len = sizeof(out);
  EXPECT_EQ(encrypt_buffer("secret", 6, out, &len, "password"), VALUE_CRYPT_NO_RANDOM);
  for (char c : out) ASSERT_EQ(c, 0);
}
