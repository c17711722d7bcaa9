#include "nn_open.h"

#include <errno.h>
#include <nanomsg/nn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "scoped_sigaction.h"

namespace base {

namespace {

constexpr char kAbortLine[] =
    "The messaging library failed while opening a socket; the program ends.\n";

// Set on the thread that is inside nn_socket, for the abort handler.
thread_local volatile sig_atomic_t opening = 0;

// One open at a time, so that the handler's installation and removal pair up.
std::mutex open_mutex;

void* NoWork(void*) { return nullptr; }

// 0 when a thread could be made (and has ended), else the refusal's error.
int TryThread() {
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, &NoWork, nullptr);
  if (rc != 0) return rc;
  return pthread_join(thread, nullptr);
}

// The library aborts on the thread that asked for the socket. Anything else that aborts, on
// this thread outside the open or on another one, ends as it would have without this handler.
void OnAbort(int sig) {
  if (opening) {
    // Nothing is left to do when the line cannot be written: the process ends either way.
    (void)!write(STDERR_FILENO, kAbortLine, sizeof kAbortLine - 1);
    _exit(1);
  }
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
}

}  // namespace

int nn_open_socket(int domain, int protocol) {
  std::lock_guard<std::mutex> lock(open_mutex);
  const int refused = TryThread();
  if (refused != 0) {
    std::fprintf(stderr, "Cannot start a thread for the messaging library: %s\n",
                 std::strerror(refused));
    errno = refused;
    return -1;
  }
  int sock = -1;
  int saved_errno = 0;
  {
    const ScopedSigaction handler(SIGABRT, &OnAbort);
    opening = 1;
    sock = nn_socket(domain, protocol);
    saved_errno = errno;
    opening = 0;
  }
  errno = saved_errno;
  return sock;
}

}  // namespace base
