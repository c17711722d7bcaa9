// The single-instance lock's file: its lock, who holds it, and a fresh file of ours in its place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace base {
namespace lock_file {

// Results of ReplaceWithFresh besides a descriptor.
constexpr int kFailed = -1;  // errno tells why
constexpr int kGone = -2;    // nothing at the path any more: look again
constexpr int kLost = -3;    // another start put its own file there first

// A write record lock over the whole file, without waiting.
bool LockWhole(int fd);
// Whether path names the file open at fd.
bool NamesPath(int fd, const char* path);
// Mode 0600, then our process id in decimal as the whole content.
bool WritePid(int fd);
// The process holding a lock on the file that a write lock would conflict with: its id, 0 when
// there is none, -1 when that cannot be told (errno set).
pid_t LockHolder(int fd);
// Whether process pid has any user ID (real, effective, saved, file system) other than our
// effective user's. False when that cannot be told: a holder we cannot place counts as ours.
bool RunsAsOtherUser(pid_t pid);
// A regular file of our effective user that no one else may open.
bool IsPrivate(const struct stat& st);
// Puts a fresh private file, locked and holding our pid, at path in one step, in place of the
// file seen as old (then removed): the fresh file's descriptor, or one of the results above.
int ReplaceWithFresh(const char* path, const struct stat& old);

}  // namespace lock_file
}  // namespace base
