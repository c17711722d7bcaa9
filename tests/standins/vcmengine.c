/* Stand-in for the suite's vulnerability engine library, built in variants by compile definitions:
     VCM_VARIANT            name written in the trace
     VCM_V1..VCM_V4         the four numbers get_engine_version reports (the program uses 1 and 4)
     VCM_VERSION_FAILS      get_engine_version reports failure
     VCM_OMIT_<name>        the entry point <name> is left out

   Signature file: a first line "VLKVCMSIG <major>.<minor>" then any bytes. A file without that
   magic cannot be loaded (init_vcm_obj gives null); one whose numbers do not read loads but
   cannot tell its version. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "standin_trace.h"

#ifndef VCM_VARIANT
#define VCM_VARIANT "good"
#endif
#ifndef VCM_V1
#define VCM_V1 3
#endif
#ifndef VCM_V2
#define VCM_V2 11
#endif
#ifndef VCM_V3
#define VCM_V3 22
#endif
#ifndef VCM_V4
#define VCM_V4 7
#endif

#define EXPORT __attribute__((visibility("default")))

typedef struct {
  char path[4096];
  char first_line[128];
} loader;

/* A program that exports a function of this name would capture this call unless the library is
   opened with deep binding; the trace says which definition ran. */
EXPORT const char* standin_bind_probe(void) { return "library"; }

__attribute__((constructor)) static void on_load(void) {
  standin_trace("vcm load %s bind=%s", VCM_VARIANT, standin_bind_probe());
}

__attribute__((destructor)) static void on_unload(void) { standin_trace("vcm unload %s", VCM_VARIANT); }

#ifndef VCM_OMIT_get_engine_version
EXPORT bool get_engine_version(int* v1, int* v2, int* v3, int* v4) {
  standin_trace("vcm get_engine_version");
#ifdef VCM_VERSION_FAILS
  (void)v1, (void)v2, (void)v3, (void)v4;
  return false;
#else
  *v1 = VCM_V1;
  *v2 = VCM_V2;
  *v3 = VCM_V3;
  *v4 = VCM_V4;
  return true;
#endif
}
#endif

#ifndef VCM_OMIT_init_vcm_obj
EXPORT void* init_vcm_obj(const char* path) {
  standin_trace("vcm init_vcm_obj %s", path);
  FILE* in = fopen(path, "rb");
  if (in == NULL) return NULL;
  loader* handle = calloc(1, sizeof *handle);
  if (handle != NULL && fgets(handle->first_line, sizeof handle->first_line, in) != NULL &&
      strncmp(handle->first_line, "VLKVCMSIG ", 10) == 0) {
    snprintf(handle->path, sizeof handle->path, "%s", path);
  } else {
    free(handle);
    handle = NULL;
  }
  fclose(in);
  return handle;
}
#endif

#ifndef VCM_OMIT_get_signature_version
EXPORT bool get_signature_version(void* handle, uint32_t* major, uint32_t* minor) {
  standin_trace("vcm get_signature_version");
  const loader* sig = handle;
  unsigned a, b;
  char end;
  if (sscanf(sig->first_line + 10, "%u.%u%c", &a, &b, &end) != 3 || end != '\n') return false;
  *major = a;
  *minor = b;
  return true;
}
#endif

#ifndef VCM_OMIT_delete_vcm_obj
EXPORT void delete_vcm_obj(void* handle) {
  standin_trace("vcm delete_vcm_obj");
  free(handle);
}
#endif
