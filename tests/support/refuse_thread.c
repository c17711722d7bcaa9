/* Preloaded into a program under test: refuses the Nth pthread_create of the process with EAGAIN,
 * as a task limit or a failed stack allocation would, N taken from VLK_REFUSE_THREAD. Every other
 * call goes through. The refusal is told on standard error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static int calls;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const create_fn next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  const char* wanted = getenv("VLK_REFUSE_THREAD");
  const int call = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  if (wanted != NULL && atoi(wanted) == call) {
    fprintf(stderr, "refuse_thread: refused thread %d\n", call);
    return EAGAIN;
  }
  if (next == NULL) return ENOSYS;
  return next(thread, attr, start, arg);
}
