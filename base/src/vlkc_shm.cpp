// Creating, mapping and flushing the shared state file.
//
// Other programs of the suite keep this file mapped while they run. Truncating it under them
// would kill them with SIGBUS, and a half-written file would be mapped as garbage, so the file is
// only ever created whole (a zero-filled temporary file linked into place) and a short file is
// only ever extended, never truncated or replaced.
#include "vlkc_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "unique_fd.h"

namespace {

constexpr const char kShmDir[] = "/var/run";
constexpr int kMapTries = 3;

std::atomic<vlkc_shm_t*> g_shm{nullptr};
// Serialises creating, mapping, flushing and deleting the file within the process.
std::mutex g_shm_mutex;

// Writes len bytes at offset, going on after short writes; false with errno set on failure.
bool WriteAllAt(int fd, const void* data, size_t len, off_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

const char* Zeros() {
  static const char zeros[VLKC_SHM_SIZE] = {};
  return zeros;
}

// Links an anonymous file into place at VLKC_SHM_PATH. A file that appeared there meanwhile is
// kept (another program made it): that counts as success.
bool LinkTmpfile(int fd) {
  if (linkat(fd, "", AT_FDCWD, VLKC_SHM_PATH, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return true;
  // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the /proc link works without it.
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc_path, AT_FDCWD, VLKC_SHM_PATH, AT_SYMLINK_FOLLOW) == 0) return true;
  return errno == EEXIST;
}

// Fills a new, unlinked or temporary file and links it into place. False with errno set when
// it could not be filled or linked.
bool FillAndLink(int fd, const char* tmp_name) {
  if (!WriteAllAt(fd, Zeros(), VLKC_SHM_SIZE, 0)) {
    // A short file must never be published: a program mapping it would fault.
    fprintf(stderr, "Failed to read shared memory [%d]\n", errno);
    return false;
  }
  if (fchmod(fd, VLKC_SHM_MODE) != 0) return false;
  if (tmp_name == nullptr) return LinkTmpfile(fd);
  return link(tmp_name, VLKC_SHM_PATH) == 0 || errno == EEXIST;
}

// Creates the file whole; the caller holds g_shm_mutex.
int CreateLocked() {
  if (geteuid() != 0) return -1;

  // Prefer an anonymous file; fall back to a named temporary file where O_TMPFILE is missing.
  base::UniqueFd anon(open(kShmDir, O_TMPFILE | O_WRONLY | O_CLOEXEC, VLKC_SHM_MODE));
  bool linked;
  if (anon.ok()) {
    linked = FillAndLink(anon.get(), nullptr);
  } else {
    char tmp_name[] = VLKC_SHM_PATH ".XXXXXX";
    base::UniqueFd named(mkostemp(tmp_name, O_CLOEXEC));
    if (!named.ok()) {
      printf("Failed to create default shm [%d]\n", errno);
      return -1;
    }
    linked = FillAndLink(named.get(), tmp_name);
    int saved = errno;
    unlink(tmp_name);
    errno = saved;
  }
  if (!linked) {
    printf("Failed to create default shm [%d]\n", errno);
    return -1;
  }
  return 0;
}

// Grows a short file to the full size with zero bytes, keeping what it holds. fallocate never
// shrinks a file nor touches existing bytes, so a program that grew it meanwhile loses nothing.
bool ExtendShort(int fd, off_t size) {
  if (fallocate(fd, 0, 0, VLKC_SHM_SIZE) == 0) return true;
  if (errno != EOPNOTSUPP) return false;
  return WriteAllAt(fd, Zeros(), static_cast<size_t>(VLKC_SHM_SIZE - size), size);
}

vlkc_shm_t* MapLocked() {
  const bool root = geteuid() == 0;
  for (int attempt = 0; attempt < kMapTries; ++attempt) {
    struct stat st;
    if (stat(VLKC_SHM_PATH, &st) != 0 && errno == ENOENT && CreateLocked() != 0) return nullptr;

    base::UniqueFd fd(open(VLKC_SHM_PATH, (root ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!fd.ok() || fstat(fd.get(), &st) != 0) return nullptr;

    if (st.st_size >= VLKC_SHM_SIZE) {
      void* p = mmap(nullptr, static_cast<size_t>(st.st_size),
                     root ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd.get(), 0);
      if (p == MAP_FAILED) {
        printf("Failed to map the file: %s", strerror(errno));
        fflush(stdout);
        return nullptr;
      }
      return static_cast<vlkc_shm_t*>(p);
    }
    // Only root may repair a short file; anyone else gets no mapping until root has.
    if (!root || !ExtendShort(fd.get(), st.st_size)) return nullptr;
  }
  return nullptr;
}

}  // namespace

vlkc_shm_t* vlkc_get_shm(void) {
  vlkc_shm_t* shm = g_shm.load(std::memory_order_acquire);
  if (shm != nullptr) return shm;
  std::lock_guard<std::mutex> lock(g_shm_mutex);
  shm = g_shm.load(std::memory_order_relaxed);
  if (shm != nullptr) return shm;
  shm = MapLocked();
  if (shm != nullptr) g_shm.store(shm, std::memory_order_release);
  return shm;
}

int vlkc_create_shm(void) {
  std::lock_guard<std::mutex> lock(g_shm_mutex);
  return CreateLocked();
}

int vlkc_sync_shm(vlkc_shm_t* shm) {
  if (shm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_shm_mutex);
  return msync(shm, VLKC_SHM_SIZE, MS_SYNC) == 0 ? 0 : -1;
}

void vlkc_delete_shm(void) {
  std::lock_guard<std::mutex> lock(g_shm_mutex);
  unlink(VLKC_SHM_PATH);
  // The old mapping stays: readers that still hold the pointer keep a valid view.
  g_shm.store(nullptr, std::memory_order_release);
}
