/*
 * Writes a whole buffer by repeating write or pwrite until every byte is taken. Both public
 * functions share one loop, which differs only in whether an offset is passed and advanced.
 */
#include "write_all.h"

#include <errno.h>
#include <unistd.h>

namespace base {

namespace {

// at_offset false writes at the file position.
bool WriteLoop(int fd, const void* data, size_t len, bool at_offset, off_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = at_offset ? ::pwrite(fd, p, len, offset) : ::write(fd, p, len);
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
    // pwrite leaves the file position alone, so the loop tracks the offset itself.
    if (at_offset) offset += n;
  }
  return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t len) { return WriteLoop(fd, data, len, false, 0); }

bool WriteAllAt(int fd, const void* data, size_t len, off_t offset) {
  return WriteLoop(fd, data, len, true, offset);
}

}  // namespace base
