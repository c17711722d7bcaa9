// file_create_one_dir: a directory of ours at a fixed path, whoever else can write its parent.
//
// A directory of ours (the effective user's, not reached through a link) keeps what it holds:
// another start may be using it, so only its mode is set, through a descriptor. Anything else
// at the path (another user's directory, a file, a link) is never removed by path first: in a
// parent such as /tmp another user could fill it faster than it empties, or make the name again
// as soon as it is gone. Instead a fresh directory, already at its mode, is made beside it and
// swapped in atomically; what it displaced is then removed under its fresh name, links included
// as links, or, for file_claim_dir, kept there. When the path is free, the fresh directory is
// renamed in without replacing anything that appeared meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_util.h"
#include "unique_fd.h"

namespace {

// Each round of the loop loses only when the entry at the path changes between our look and
// our rename; a path that keeps changing is given up on rather than chased for ever.
constexpr int kMaxAttempts = 16;

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Sets the mode of our own directory at path, the one seen as seen: 1 done, 0 the entry changed
// since (look again), -1 failed with a message.
int TakeOwnDir(const char* path, const struct stat& seen, mode_t mode) {
  base::UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !SameInode(st, seen)) return 0;
  if (st.st_mode != (S_IFDIR | mode) && fchmod(fd.get(), mode) != 0) {
    fprintf(stderr, "Failed to chmod on structure: %s [%d]\n", path, errno);
    return -1;
  }
  return 1;
}

// A fresh empty directory beside the path, at its final mode before anyone can see it at the
// path. Removed again unless it was swapped in.
class FreshDir {
 public:
  explicit FreshDir(const char* path) : name_(std::string(path) + ".XXXXXX") {}
  ~FreshDir() {
    if (made_) (void)rmdir(name_.c_str());
  }
  FreshDir(const FreshDir&) = delete;
  FreshDir& operator=(const FreshDir&) = delete;

  // Makes it once: false with errno set when that fails.
  bool Make(mode_t mode) {
    if (made_) return true;
    if (mkdtemp(&name_[0]) == nullptr) return false;
    made_ = true;
    base::UniqueFd fd(open(name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.ok() && fchmod(fd.get(), mode) == 0;
  }
  const char* name() const { return name_.c_str(); }
  // It is at the path now; its name holds whatever it displaced, if anything.
  void Installed() { made_ = false; }

 private:
  std::string name_;
  bool made_ = false;
};

// The common course of file_create_one_dir and file_claim_dir: what the swap displaced is
// removed when `aside` is null, and otherwise kept, with its new name in `aside`.
int MakeOwnDir(const char* path, mode_t want, std::string* aside) {
  FreshDir fresh(path);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    struct stat st;
    unsigned int how = RENAME_NOREPLACE;
    if (lstat(path, &st) == 0) {
      if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
        const int taken = TakeOwnDir(path, st, want);
        if (taken != 0) return taken > 0 ? 0 : -1;
        continue;
      }
      how = RENAME_EXCHANGE;
    } else if (errno != ENOENT) {
      fprintf(stderr, "Failed to stat structure: %s [%d]\n", path, errno);
      return -1;
    }

    if (!fresh.Make(want)) {
      fprintf(stderr, "Failed to create structure: %s [%d]\n", path, errno);
      return -1;
    }
    if (renameat2(AT_FDCWD, fresh.name(), AT_FDCWD, path, how) != 0) {
      // The entry appeared or went since our look.
      if (errno == EEXIST || errno == ENOENT) continue;
      fprintf(stderr, "Failed to create structure: %s [%d]\n", path, errno);
      return -1;
    }
    fresh.Installed();
    if (how != RENAME_EXCHANGE) return 0;
    if (aside != nullptr) {
      *aside = fresh.name();
      return 0;
    }
    // What was displaced is no longer in anyone's way: a failure to remove it (its owner may
    // still be writing into it) leaves it under the fresh name and does not fail the start.
    if (file_rm_dir(fresh.name()) != 0)
      fprintf(stderr, "Failed to remove structure: %s\n", fresh.name());
    return 0;
  }
  fprintf(stderr, "Failed to create structure: %s [%d]\n", path, EAGAIN);
  return -1;
}

}  // namespace

int file_create_one_dir(const char* path, int mode) {
  if (path == nullptr) return -1;
  return MakeOwnDir(path, static_cast<mode_t>(mode), nullptr);
}

int file_claim_dir(const char* path, int mode, char* aside, size_t aside_size) {
  if (path == nullptr || aside == nullptr || aside_size == 0) return -1;
  aside[0] = '\0';
  std::string displaced;
  if (MakeOwnDir(path, static_cast<mode_t>(mode), &displaced) != 0) return -1;
  const size_t n = displaced.size() < aside_size - 1 ? displaced.size() : aside_size - 1;
  displaced.copy(aside, n);
  aside[n] = '\0';
  return 0;
}
