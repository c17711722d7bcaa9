/* Call trace shared by the stand-in engine libraries: when VLK_STANDIN_TRACE names a file, every
   call appends one line to it, so tests can prove call order, arguments and unloading. */
#ifndef STANDIN_TRACE_H
#define STANDIN_TRACE_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static void standin_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void standin_trace(const char* format, ...) {
  const char* path = getenv("VLK_STANDIN_TRACE");
  if (path == NULL || *path == '\0') return;
  FILE* out = fopen(path, "a");
  if (out == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fputc('\n', out);
  fclose(out);
}

#endif
