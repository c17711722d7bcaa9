// Replaces an installed file so that it is never torn: the new content goes to a temporary file in
// the target's own directory, every write is checked, the file is flushed to disk and only then
// renamed over the target. A crash, a full disk or any failed step leaves the old file as it was,
// and a process that has the old file mapped keeps a valid image.
//
// Two writers of the base library replace files the same way: `base::DbTempFile`
// (db_temp_file.h) writes the service databases through the fixed temporary names the suite
// uses for them, and `base::WriteFileAtomic` (write_file_atomic.h) writes a small text held in
// memory. This one copies a staged file of any size under a random temporary name and removes
// the left-overs of writers killed half-way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "component/work_dir.h"
#include "unique_fd.h"

namespace update::component {

// The mode of every installed file: the suite's other programs, some of them not root, load the
// engines and read the signatures, so all may read; only root may write, since the next root run
// loads what is there. No execute bit: a library is mapped by the loader, which needs read access
// only, and nothing installed is run as a program. Fixed rather than taken from the source, which
// is a staged file of this program's own, or from the file replaced, which an older run or
// another hand may have left writable.
constexpr mode_t kInstalledMode = 0644;

// Copies all of `in`, from where it stands, to `out`: in the kernel where it can (within one file
// system, then between two), by read and write where it cannot. False with errno on failure.
bool CopyAll(int in, int out);

// A new file in the target's directory under a random name, created exclusively. Removed on
// destruction unless committed. While it lives it holds a write lock on the file, which is how a
// left-over of a killed writer is told from a file that another writer is still filling.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates the file beside target, named prefix followed by 20 random characters (prefix "."
  // + target's name + "." when empty), and copies source into it, checked and flushed to disk.
  // The new file gets kInstalledMode, whatever the source's or the old target's mode.
  // First removes the left-overs of earlier writers of the same name pattern that no live writer
  // holds: regular files named exactly prefix followed by 20 such characters, nothing else.
  void Write(const std::filesystem::path& source, const std::filesystem::path& target,
             std::error_code& ec, const std::string& prefix = std::string());
  // Renames the written file over target.
  void Commit(std::error_code& ec);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path target_;
  base::UniqueFd lock_;
};

// Removes what TempFile::Write with the same prefix removes first beside target (the copies of
// writers killed half-way that no live writer holds), with a line each: for a run that puts
// nothing at target.
void RemoveLeftoverCopies(const std::filesystem::path& target,
                          const std::string& prefix = std::string());

// Write, then Commit: source's content replaces target in one step or not at all.
void InstallFile(const std::filesystem::path& source, const std::filesystem::path& target,
                 std::error_code& ec);

}  // namespace update::component
