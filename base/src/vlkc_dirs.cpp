#include "vlkc_dirs.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "file_util.h"
#include "user_runtime.h"

namespace {

struct Dir {
  const char* path;
  int mode;
};

// In this order: a parent before its children.
constexpr Dir kRootDirs[] = {
    {"/tmp/.velkarin", 0750},
    {"/var/run/velkarin", 0751},
    {"/var/run/velkarin/hosts", 0751},
    {"/var/run/velkarin/public", 0751},
    {"/var/lib/velkarin", 0755},
};

constexpr int kUserDirMode = 0751;

}  // namespace

int vlkc_setup_directories(void) {
  if (geteuid() == 0) {
    for (const Dir& dir : kRootDirs)
      if (file_create_one_dir(dir.path, dir.mode) != 0) return -1;
    return 0;
  }

  char* runtime = vlkc_get_user_runtime_dir();
  if (runtime == nullptr) return -1;
  char* path = vlkc_format_alloc("%s/velkarin", runtime);
  free(runtime);
  if (path == nullptr) return -1;
  int result = 0;
  if (file_create_one_dir(path, kUserDirMode) != 0) {
    fprintf(stderr, "Failed to create %s [%d]\n", path, errno);
    result = -1;
  }
  free(path);
  return result;
}
