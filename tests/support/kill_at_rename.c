/* Preloaded into a program under test: the process kills itself (SIGKILL) at the first rename
 * whose new name ends with VLK_KILL_AT_RENAME, before the rename happens, as a power cut or the
 * OOM killer would end it between writing a file and putting it in place. Every other call goes
 * through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void kill_if_wanted(const char* newpath) {
  const char* wanted = getenv("VLK_KILL_AT_RENAME");
  if (wanted == NULL || *wanted == '\0' || newpath == NULL) return;
  const size_t have = strlen(newpath);
  const size_t want = strlen(wanted);
  if (have >= want && strcmp(newpath + have - want, wanted) == 0) raise(SIGKILL);
}

int rename(const char* oldpath, const char* newpath) {
  kill_if_wanted(newpath);
  return (int)syscall(SYS_renameat2, AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  kill_if_wanted(newpath);
  return (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
  kill_if_wanted(newpath);
  return (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
}
