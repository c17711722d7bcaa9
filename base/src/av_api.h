// Antivirus engine adapter: loads the suite's antivirus engine library for one operation, forwards
// calls to its entry points, and unloads it again. The records below cross into that library, so
// their layout is fixed byte by byte.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct av_sig_file_info_t {
  uint16_t major;
  uint16_t minor;
  uint8_t reserved[28];
} av_sig_file_info_t;

typedef struct av_delta_file_info_t {
  uint16_t from_major;
  uint16_t from_minor;
  uint16_t to_major;
  uint16_t to_minor;
  uint8_t reserved[24];
} av_delta_file_info_t;

typedef struct av_scan_load_ctx_t {
  uint32_t size;
  uint8_t reserved[12];
} av_scan_load_ctx_t;

const char* av_get_engine_path(void);
const char* av_get_main_sig_path(void);
const char* av_get_ext_sig_path(void);
const char* av_get_sandbox_sig_path(void);

// 0 loaded; -1 the library cannot be opened; -2 to -9 the first missing entry point.
int aveng_load_functions(const char* path);
int aveng_unload_functions(void);

void aveng_avGetEngineVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
// `deltas` is a list of names, each followed by a NUL byte, closed by one more NUL byte.
int aveng_avSigPatch(const char* base_path, const char* delta_dir, const char* deltas);
int aveng_avSigPatchSetOptions(int options);
int aveng_verifySigFile(const char* path);
int aveng_avGetSigFileInfo(const char* path, av_sig_file_info_t* info);
int aveng_avGetDeltaFileInfo(const char* path, av_delta_file_info_t* info);

int av_get_av_sig_version_full(const char* path, char* buf, int size);
int av_get_mainsig_version_n(const char* path, int* major, int* minor);

#ifdef __cplusplus
}

static_assert(sizeof(av_sig_file_info_t) == 32, "engine record layout");
static_assert(sizeof(av_delta_file_info_t) == 32, "engine record layout");
static_assert(sizeof(av_scan_load_ctx_t) == 16, "engine record layout");
#endif
