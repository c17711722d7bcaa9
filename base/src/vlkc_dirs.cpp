/*
 * Creates the suite's working directories. As effective root it makes the fixed system-wide list,
 * parents first; as anyone else it makes a single directory under the user's runtime directory.
 */
#include "vlkc_dirs.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "c_ptr.h"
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
    // Stops at the first failure; directories already made stay.
    for (const Dir& dir : kRootDirs)
      if (file_create_one_dir(dir.path, dir.mode) != 0) return -1;
    return 0;
  }

  // CPtr frees both strings on every return.
  const base::CPtr<char, free> runtime(vlkc_get_user_runtime_dir());
  if (runtime == nullptr) return -1;
  const base::CPtr<char, free> path(vlkc_format_alloc("%s/velkarin", runtime.get()));
  if (path == nullptr) return -1;
  if (file_create_one_dir(path.get(), kUserDirMode) != 0) {
    fprintf(stderr, "Failed to create %s [%d]\n", path.get(), errno);
    return -1;
  }
  return 0;
}
