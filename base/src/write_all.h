// Writing a whole buffer to a descriptor: the kernel may take less than asked (pipes, signals,
// full disks), and a caller that took one write for all would lose the rest silently.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace base {

// Writes all len bytes, going on after short writes and interrupted calls. False with errno set
// on failure; a write that takes nothing counts as a failure with EIO.
bool WriteAll(int fd, const void* data, size_t len);

// As WriteAll, at offset by pwrite, leaving the file position alone.
bool WriteAllAt(int fd, const void* data, size_t len, off_t offset);

}  // namespace base
