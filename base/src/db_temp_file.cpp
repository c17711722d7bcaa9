/*
 * Implements DbTempFile over a UniqueFd: Open truncates the temporary file, Write appends through
 * WriteAll, and Commit runs Finish and then Rename, so the rename happens only after fsync and
 * close have both succeeded.
 */
#include "db_temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

#include "write_all.h"

namespace base {

DbTempFile::DbTempFile(std::string temp_path, std::string target_path)
    : temp_path_(std::move(temp_path)), target_path_(std::move(target_path)) {}

DbTempFile::~DbTempFile() { Close(); }

bool DbTempFile::Open() {
  // Closing first lets Open be called again, dropping any descriptor left from an earlier attempt.
  Close();
  fd_.Reset(::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  return fd_.ok();
}

bool DbTempFile::Write(const void* data, size_t size) {
  if (!fd_.ok()) return false;
  return base::WriteAll(fd_.get(), data, size);
}

bool DbTempFile::Finish() {
  if (!fd_.ok()) return false;
  const bool synced = ::fsync(fd_.get()) == 0;
  // A delayed write error shows in the close, so it is closed here and its result counted.
  const bool closed = ::close(fd_.Release()) == 0;
  if (!synced || !closed) {
    ::unlink(temp_path_.c_str());
    return false;
  }
  return true;
}

bool DbTempFile::Rename() {
  return ::rename(temp_path_.c_str(), target_path_.c_str()) == 0;
}

// The && keeps a failed Finish from renaming a file whose data may be incomplete over the
// installed one.
bool DbTempFile::Commit() { return Finish() && Rename(); }

void DbTempFile::Discard() {
  Close();
  ::unlink(temp_path_.c_str());
}

void DbTempFile::Close() { fd_.Reset(); }

}  // namespace base
