// The antivirus engine library is loaded for one operation and unloaded after it, so a replaced
// library is never kept mapped and its state never outlives the component that used it.
#include "av_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "vlkc_log.h"

#define AVENG_LOG_ERROR(...) \
  vlkc_write_logv("LIBAVENG", VLKC_LOG_ERROR, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

using GetEngineVersionFn = void (*)(uint32_t*, uint32_t*, uint32_t*);
using SigPatchFn = int (*)(const char*, const char*, const char*);
using SigPatchSetOptionsFn = int (*)(int);
using ScanLoadFn = int (*)(const char*, av_scan_load_ctx_t*);
using ScanDestroyFn = int (*)(av_scan_load_ctx_t*);
using GetSigFileInfoFn = int (*)(const char*, av_sig_file_info_t*);
using GetDeltaFileInfoFn = int (*)(const char*, av_delta_file_info_t*);
using GlobalSetFn = int (*)(int, const void*, int);

constexpr int kOptionPatchLevel = 1025;
constexpr int kOptionTempDir = 1026;
constexpr char kTempDir[] = "/tmp/.velkarin";

// Entry points in the order they are resolved; the load result names the first missing one.
enum Entry {
  kGetEngineVersion,
  kSigPatch,
  kSigPatchSetOptions,
  kScanLoad,
  kScanDestroy,
  kGetSigFileInfo,
  kGetDeltaFileInfo,
  kGlobalSet,
  kEntryCount
};

struct EntryPoint {
  const char* name;
  const char* missing;  // logged when the library lacks it
};

// The first entry point is reported under the engine's historical name for it.
const EntryPoint kEntryPoints[kEntryCount] = {
    {"avGetEngineVersion", "Unable to find the right tresk_get_sigversion\n"},
    {"avSigPatch", "Unable to find the right avSigPatch\n"},
    {"avSigPatchSetOptions", "Unable to find the right avSigPatchSetOptions\n"},
    {"avScanLoad", "Unable to find the right avScanLoad\n"},
    {"avScanDestroy", "Unable to find the right avScanDestroy\n"},
    {"avGetSigFileInfo", "Unable to find the right avGetSigFileInfo\n"},
    {"avGetDeltaFileInfo", "Unable to find the right avGetDeltaFileInfo\n"},
    {"avGlobalSet", "Unable to find the right avGlobalSet\n"},
};

// Process-wide, as the library is: one load, calls, unload sequence at a time. The entry-point
// pointers are not cleared by an unload; every forwarding call tests the handle first.
void* g_handle = nullptr;
void* g_entry[kEntryCount] = {};

template <typename Fn>
Fn Get(Entry entry) {
  return reinterpret_cast<Fn>(g_entry[entry]);
}

}  // namespace

extern "C" {

const char* av_get_engine_path(void) { return "/opt/velkarin/libav.so"; }
const char* av_get_main_sig_path(void) { return "/opt/velkarin/vir_sig/vir_high"; }
const char* av_get_ext_sig_path(void) { return "/opt/velkarin/vir_sig/vir_ext"; }
const char* av_get_sandbox_sig_path(void) { return "/opt/velkarin/vir_sig/vir_sandbox_sig"; }

int aveng_load_functions(const char* path) {
  g_handle = dlopen(path, RTLD_LAZY);
  if (g_handle == nullptr) {
    // The loader reports its reason through dlerror(), not errno: errno is whatever the last
    // system call inside the loader left, often unrelated to why the library was refused.
    const char* reason = dlerror();
    AVENG_LOG_ERROR("failed to load %s: %s", path, reason != nullptr ? reason : "unknown reason");
    return -1;
  }
  for (int i = 0; i < kEntryCount; ++i) {
    void* symbol = dlsym(g_handle, kEntryPoints[i].name);
    if (symbol == nullptr) {
      AVENG_LOG_ERROR("%s", kEntryPoints[i].missing);
      aveng_unload_functions();
      return -2 - i;
    }
    g_entry[i] = symbol;
  }
  const int patch_level = 3;
  Get<GlobalSetFn>(kGlobalSet)(kOptionPatchLevel, &patch_level, static_cast<int>(sizeof patch_level));
  Get<GlobalSetFn>(kGlobalSet)(kOptionTempDir, kTempDir, static_cast<int>(sizeof kTempDir - 1));
  return 0;
}

int aveng_unload_functions(void) {
  if (g_handle != nullptr) {
    dlclose(g_handle);
    g_handle = nullptr;
  }
  return 0;
}

void aveng_avGetEngineVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
  if (g_handle != nullptr) Get<GetEngineVersionFn>(kGetEngineVersion)(major, minor, build);
}

int aveng_avSigPatch(const char* base_path, const char* delta_dir, const char* deltas) {
  if (g_handle == nullptr) return -1;
  return Get<SigPatchFn>(kSigPatch)(base_path, delta_dir, deltas);
}

int aveng_avSigPatchSetOptions(int options) {
  if (g_handle == nullptr) return -1;
  return Get<SigPatchSetOptionsFn>(kSigPatchSetOptions)(options);
}

int aveng_verifySigFile(const char* path) {
  if (g_handle == nullptr) return -1;
  av_scan_load_ctx_t ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.size = sizeof ctx;
  const int result = Get<ScanLoadFn>(kScanLoad)(path, &ctx);
  Get<ScanDestroyFn>(kScanDestroy)(&ctx);
  return result;
}

int aveng_avGetSigFileInfo(const char* path, av_sig_file_info_t* info) {
  if (g_handle == nullptr || g_entry[kGetSigFileInfo] == nullptr) return -1;
  return Get<GetSigFileInfoFn>(kGetSigFileInfo)(path, info);
}

int aveng_avGetDeltaFileInfo(const char* path, av_delta_file_info_t* info) {
  if (g_handle == nullptr || g_entry[kGetDeltaFileInfo] == nullptr) return -1;
  return Get<GetDeltaFileInfoFn>(kGetDeltaFileInfo)(path, info);
}

int av_get_av_sig_version_full(const char* path, char* buf, int size) {
  if (path == nullptr || buf == nullptr) return -1;
  av_sig_file_info_t info;
  memset(&info, 0, sizeof info);
  if (aveng_avGetSigFileInfo(path, &info) != 0) return -1;
  snprintf(buf, size < 0 ? 0 : static_cast<size_t>(size), "%d %05d", info.major, info.minor);
  return 0;
}

int av_get_mainsig_version_n(const char* path, int* major, int* minor) {
  if (path == nullptr || major == nullptr || minor == nullptr) return -1;
  char text[32] = {};
  if (av_get_av_sig_version_full(path, text, sizeof text) != 0) return -2;
  int read_major = 0;
  int read_minor = 0;
  if (sscanf(text, "%d %d", &read_major, &read_minor) != 2) return -2;
  *major = read_major;
  *minor = read_minor;
  return 0;
}

}  // extern "C"
