// Bounded text copies. glibc 2.38 and later declare them in <string.h>; the declarations here
// match glibc's exactly (exception specification included), so both compile together, and our
// definitions are only built where the C library has none.
#pragma once

#include <stddef.h>
#include <string.h>
#include <sys/cdefs.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies src into size bytes, always terminated when size is non-zero; returns strlen(src).
size_t strlcpy(char* __restrict dst, const char* __restrict src, size_t size) __THROW;
// Appends src to the terminated text dst within size bytes in total, always terminated;
// returns strlen(dst) + strlen(src) as they were on entry.
size_t strlcat(char* __restrict dst, const char* __restrict src, size_t size) __THROW;

#ifdef __cplusplus
}
#endif
