/* Stand-in for the suite's antivirus engine library, built in variants by compile definitions:
     AV_VARIANT          name written in the trace ("good", "reject", "no_avSigPatch", ...)
     AV_MAJOR/MINOR/BUILD the engine version it reports
     AV_REJECT           avScanLoad refuses every signature
     AV_NO_SIG_INFO      avGetSigFileInfo cannot read any version
     AV_OMIT_<name>      the entry point <name> is left out

   When VLK_STANDIN_CHILD_FDS names a file, every load starts a program, as an engine that runs a
   helper would: "/bin/ls -l /proc/self/fd", its output appended to that file, so tests see which
   descriptors a child of the loading process inherits.

   Signature file: a 21-byte header "VLKAVSIG MMMMM.mmmmm\n" (major and minor, five digits each),
   then any bytes. A signature of major 0 is not a valid signature.
   Delta file: a 35-byte header "VLKAVDELTA MMMMM.mmmmm>MMMMM.mmmmm\n" (applies-to and produces),
   then bytes that the patch appends to the signature. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standin_trace.h"

#ifndef AV_VARIANT
#define AV_VARIANT "good"
#endif
#ifndef AV_MAJOR
#define AV_MAJOR 6
#endif
#ifndef AV_MINOR
#define AV_MINOR 4
#endif
#ifndef AV_BUILD
#define AV_BUILD 258
#endif

#define EXPORT __attribute__((visibility("default")))
/* Helpers that a variant without their entry point leaves unused. */
#define HELPER static __attribute__((unused))

enum { SIG_HEADER = 21, DELTA_HEADER = 35 };

typedef struct {
  uint16_t major, minor;
  uint8_t rest[28];
} sig_info;

typedef struct {
  uint16_t from_major, from_minor, to_major, to_minor;
  uint8_t rest[24];
} delta_info;

typedef struct {
  uint32_t size;
  uint8_t rest[12];
} scan_ctx;

static void list_child_fds(void) {
  const char* path = getenv("VLK_STANDIN_CHILD_FDS");
  if (path == NULL || *path == '\0') return;
  pid_t child = fork();
  if (child == 0) {
    int out = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0 || dup2(out, 1) != 1) _exit(127);
    if (out != 1) close(out);
    execl("/bin/ls", "ls", "-l", "/proc/self/fd", (char*)NULL);
    _exit(127);
  }
  if (child > 0) waitpid(child, NULL, 0);
}

__attribute__((constructor)) static void on_load(void) {
  standin_trace("av load %s %d.%d.%d", AV_VARIANT, AV_MAJOR, AV_MINOR, AV_BUILD);
  list_child_fds();
#ifdef AV_MARKER
  /* What an attacker's library would do the moment it is loaded: leave a mark as the loader. */
  FILE* marker = fopen(AV_MARKER, "w");
  if (marker != NULL) {
    fprintf(marker, "uid %d euid %d\n", (int)getuid(), (int)geteuid());
    fclose(marker);
  }
#endif
}

__attribute__((destructor)) static void on_unload(void) { standin_trace("av unload %s", AV_VARIANT); }

HELPER int read_exact(int fd, char* buf, size_t size, off_t offset) {
  return pread(fd, buf, size, offset) == (ssize_t)size ? 0 : -1;
}

HELPER int parse_number(const char* text, unsigned* out) {
  unsigned value = 0;
  for (int i = 0; i < 5; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (unsigned)(text[i] - '0');
  }
  if (value > 65535) return -1;
  *out = value;
  return 0;
}

/* Parses a "MMMMM.mmmmm" pair. */
HELPER int parse_version(const char* text, unsigned* major, unsigned* minor) {
  if (text[5] != '.') return -1;
  return parse_number(text, major) || parse_number(text + 6, minor) ? -1 : 0;
}

HELPER int read_sig_header(int fd, unsigned* major, unsigned* minor) {
  char header[SIG_HEADER];
  if (read_exact(fd, header, sizeof header, 0) != 0) return -1;
  if (memcmp(header, "VLKAVSIG ", 9) != 0 || header[SIG_HEADER - 1] != '\n') return -1;
  return parse_version(header + 9, major, minor);
}

HELPER int read_delta_header(int fd, unsigned v[4]) {
  char header[DELTA_HEADER];
  if (read_exact(fd, header, sizeof header, 0) != 0) return -1;
  if (memcmp(header, "VLKAVDELTA ", 11) != 0 || header[22] != '>' ||
      header[DELTA_HEADER - 1] != '\n')
    return -1;
  return parse_version(header + 11, &v[0], &v[1]) || parse_version(header + 23, &v[2], &v[3]) ? -1
                                                                                               : 0;
}

#ifndef AV_OMIT_avGetEngineVersion
EXPORT void avGetEngineVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
  standin_trace("av avGetEngineVersion");
  *major = AV_MAJOR;
  *minor = AV_MINOR;
  *build = AV_BUILD;
}
#endif

/* Traces a call that reads the header of the file at path, then reads it: both versions of a
   delta into v, or the version of a signature into v[0] and v[1]; -1 when the file cannot be
   read or has no such header. */
HELPER int read_header_traced(const char* call, const char* path, int delta, unsigned v[4]) {
  standin_trace("av %s %s", call, path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = delta ? read_delta_header(fd, v) : read_sig_header(fd, &v[0], &v[1]);
  close(fd);
  return result;
}

/* Appends the delta's payload to the signature and rewrites the signature's version. */
HELPER int apply_delta(int base, unsigned* major, unsigned* minor, const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned v[4];
  int result = read_delta_header(fd, v);
  if (result == 0 && (v[0] != *major || v[1] != *minor)) result = -2;
  off_t end = lseek(base, 0, SEEK_END);
  if (result == 0 && end < 0) result = -1;
  static char chunk[1 << 20];
  off_t in = DELTA_HEADER;
  while (result == 0) {
    ssize_t got = pread(fd, chunk, sizeof chunk, in);
    if (got < 0) result = -1;
    if (got <= 0) break;
    if (pwrite(base, chunk, (size_t)got, end) != got) result = -1;
    in += got;
    end += got;
  }
  close(fd);
  if (result != 0) return result;
  char header[SIG_HEADER + 1];
  snprintf(header, sizeof header, "VLKAVSIG %05u.%05u\n", v[2], v[3]);
  if (pwrite(base, header, SIG_HEADER, 0) != SIG_HEADER) return -1;
  *major = v[2];
  *minor = v[3];
  return 0;
}

#ifndef AV_OMIT_avSigPatch
EXPORT int avSigPatch(const char* base_path, const char* delta_dir, const char* deltas) {
  /* The name list goes into the trace byte for byte, NULs written as "\0". */
  char list[1024];
  size_t used = 0;
  const char* p = deltas;
  for (;;) {
    size_t len = strlen(p);
    if (used + len + 3 < sizeof list) {
      memcpy(list + used, p, len);
      memcpy(list + used + len, "\\0", 2);
      used += len + 2;
    }
    if (len == 0) break;
    p += len + 1;
  }
  list[used] = '\0';
  standin_trace("av avSigPatch %s %s %s", base_path, delta_dir, list);

  int base = open(base_path, O_RDWR | O_CLOEXEC);
  if (base < 0) return -1;
  unsigned major, minor;
  int result = read_sig_header(base, &major, &minor);
  for (p = deltas; result == 0 && *p != '\0'; p += strlen(p) + 1) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", delta_dir, p);
    result = apply_delta(base, &major, &minor, path);
  }
  close(base);
  return result;
}
#endif

#ifndef AV_OMIT_avSigPatchSetOptions
EXPORT int avSigPatchSetOptions(int options) {
  standin_trace("av avSigPatchSetOptions %d", options);
  return 0;
}
#endif

#ifndef AV_OMIT_avScanLoad
/* Reads the whole file, as an engine loading its signatures would. */
EXPORT int avScanLoad(const char* path, scan_ctx* ctx) {
  standin_trace("av avScanLoad %s size=%u", path, (unsigned)ctx->size);
  if (ctx->size != sizeof *ctx) return -3;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned major, minor;
  int result = read_sig_header(fd, &major, &minor);
  if (result == 0 && major == 0) result = -2;
  static char chunk[1 << 20];
  ssize_t got;
  while (result == 0 && (got = read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0) result = -1;
  }
  close(fd);
#ifdef AV_REJECT
  result = -4;
#endif
  return result;
}
#endif

#ifndef AV_OMIT_avScanDestroy
EXPORT int avScanDestroy(scan_ctx* ctx) {
  standin_trace("av avScanDestroy size=%u", (unsigned)ctx->size);
  return 0;
}
#endif

#ifndef AV_OMIT_avGetSigFileInfo
EXPORT int avGetSigFileInfo(const char* path, sig_info* info) {
  unsigned v[4];
  int result = read_header_traced("avGetSigFileInfo", path, 0, v);
#ifdef AV_NO_SIG_INFO
  result = -1;
#endif
  if (result != 0) return -1;
  info->major = (uint16_t)v[0];
  info->minor = (uint16_t)v[1];
  memset(info->rest, 0xA5, sizeof info->rest);
  return 0;
}
#endif

#ifndef AV_OMIT_avGetDeltaFileInfo
EXPORT int avGetDeltaFileInfo(const char* path, delta_info* info) {
  unsigned v[4];
  if (read_header_traced("avGetDeltaFileInfo", path, 1, v) != 0) return -1;
  info->from_major = (uint16_t)v[0];
  info->from_minor = (uint16_t)v[1];
  info->to_major = (uint16_t)v[2];
  info->to_minor = (uint16_t)v[3];
  return 0;
}
#endif

#ifndef AV_OMIT_avGlobalSet
EXPORT int avGlobalSet(int option, const void* value, int length) {
  if (length == (int)sizeof(int) && option != 1026) {
    standin_trace("av avGlobalSet %d len=%d int=%d", option, length, *(const int*)value);
  } else {
    standin_trace("av avGlobalSet %d len=%d text=%.*s", option, length, length, (const char*)value);
  }
  return 0;
}
#endif
