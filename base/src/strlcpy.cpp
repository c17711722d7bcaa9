/*
 * Fallback strlcpy and strlcat, compiled only when the C library is not glibc 2.38 or later.
 */
#include "strlcpy.h"

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 38)

size_t strlcpy(char* __restrict dst, const char* __restrict src, size_t size) __THROW {
  const size_t len = strlen(src);
  if (size == 0) return len;
  // At most size - 1 bytes are copied: with size 4 and "hello" the copy is "hel" and the return is
  // 5, which shows the truncation.
  const size_t n = len < size ? len : size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return len;
}

size_t strlcat(char* __restrict dst, const char* __restrict src, size_t size) __THROW {
  const size_t dst_len = strlen(dst);
  const size_t src_len = strlen(src);
  if (size == 0 || dst_len >= size - 1) return dst_len + src_len;
  const size_t room = size - 1 - dst_len;
  const size_t n = src_len < room ? src_len : room;
  memcpy(dst + dst_len, src, n);
  dst[dst_len + n] = '\0';
  return dst_len + src_len;
}

#endif
