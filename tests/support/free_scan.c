/* Preloaded into a program under test: every block it gives back (free, realloc, operator delete)
 * is searched before it goes back to the heap for the texts that VLK_FREE_SCAN_TEXTS names (each
 * in hex, commas between them): any PART bytes in a row of one of them (all of it, when shorter),
 * so that a wipe that left part of a copy behind is found as well as a whole copy. Each block that
 * holds one is told in the file VLK_FREE_SCAN_REPORT by a line "found INDEX SIZE" (INDEX counts
 * the texts from 0), followed by the stack that gave it back. Then every block is zeroed, so that
 * what it held is not found again when the heap hands its memory out once more. */
#define _GNU_SOURCE
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void __libc_free(void* block);
extern void* __libc_malloc(size_t size);

#define MAX_TEXTS 8
#define MAX_TEXT 512
#define PART 8

static unsigned char texts[MAX_TEXTS][MAX_TEXT];
static size_t sizes[MAX_TEXTS];
static int count;
static char report[4096];
/* Set while the shim itself runs: what it frees (the stack's symbols) is not searched. */
static __thread int inside;

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

__attribute__((constructor)) static void ReadTexts(void) {
  const char* list = getenv("VLK_FREE_SCAN_TEXTS");
  const char* path = getenv("VLK_FREE_SCAN_REPORT");
  if (list == NULL || path == NULL || strlen(path) >= sizeof report) return;
  strcpy(report, path);
  int n = 0;
  size_t size = 0;
  for (const char* at = list;;) {
    if (*at == ',' || *at == '\0') {
      if (size > 0 && n < MAX_TEXTS) sizes[n++] = size;
      size = 0;
      if (*at++ == '\0') break;
      continue;
    }
    const int high = HexValue(at[0]);
    const int low = high < 0 ? -1 : HexValue(at[1]);
    if (high < 0 || low < 0 || n == MAX_TEXTS || size == MAX_TEXT) return;
    texts[n][size++] = (unsigned char)(high * 16 + low);
    at += 2;
  }
  count = n;
}

static int Holds(const void* block, size_t size, int text) {
  const size_t run = sizes[text] < PART ? sizes[text] : PART;
  for (size_t at = 0; at + run <= sizes[text]; ++at) {
    if (memmem(block, size, texts[text] + at, run) != NULL) return 1;
  }
  return 0;
}

/* Opened for each line: the program may close or reuse whatever descriptor was kept open. */
static void Tell(int text, size_t size) {
  const int fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  const int length = snprintf(line, sizeof line, "found %d %zu\n", text, size);
  if (length > 0 && write(fd, line, (size_t)length) < 0) {
    /* nothing more to tell */
  }
  void* frames[32];
  backtrace_symbols_fd(frames, backtrace(frames, 32), fd);
  close(fd);
}

static void Scan(void* block) {
  if (block == NULL || count == 0 || inside) return;
  inside = 1;
  const size_t size = malloc_usable_size(block);
  for (int text = 0; text < count; ++text) {
    if (Holds(block, size, text)) Tell(text, size);
  }
  memset(block, 0, size);
  inside = 0;
}

void free(void* block) {
  Scan(block);
  __libc_free(block);
}

/* Always moves the block, so that the old one is searched like any other given back. */
void* realloc(void* block, size_t size) {
  if (block == NULL) return __libc_malloc(size);
  if (size == 0) {
    free(block);
    return NULL;
  }
  void* moved = __libc_malloc(size);
  if (moved == NULL) return NULL;
  const size_t old = malloc_usable_size(block);
  memcpy(moved, block, old < size ? old : size);
  free(block);
  return moved;
}

/* operator delete and delete[], sized or not (their C++ names). */
void _ZdlPv(void* block) { free(block); }
void _ZdaPv(void* block) { free(block); }
void _ZdlPvm(void* block, size_t size) {
  (void)size;
  free(block);
}
void _ZdaPvm(void* block, size_t size) {
  (void)size;
  free(block);
}
