// Writes a new version of an installed database file through a temporary file with a fixed name
// in the same directory: every write is checked, the data is fsynced and the file closed before
// it takes the installed name by one rename, so readers see the old file or the whole new one,
// never a torn one.
//
// Two other writers replace files the same way: `base::WriteFileAtomic` (write_file_atomic.h)
// for a small text held in memory, and `update::component::InstallFile`
// (update/src/component/install_file.h) for a staged component file. Both pick a fresh random
// temporary name; this one stays apart because each database goes through the fixed temporary
// name the suite uses for it ("/opt/velkarin/icdb-temp", "/opt/velkarin/isdb_map_temp", ...),
// and because its installers check the finished temporary file (Finish) before the rename.
#pragma once

#include <stddef.h>

#include <string>

#include "unique_fd.h"

namespace base {

class DbTempFile {
 public:
  DbTempFile(std::string temp_path, std::string target_path);
  ~DbTempFile();
  DbTempFile(const DbTempFile&) = delete;
  DbTempFile& operator=(const DbTempFile&) = delete;

  // Creates or truncates the temporary file.
  bool Open();
  // Appends size bytes; false on any failed or short write.
  bool Write(const void* data, size_t size);
  // fsync and close; false when either fails, and the temporary file, whose data may not be on
  // disk, is removed.
  bool Finish();
  // Renames the finished temporary file onto the installed name; false when that fails, and the
  // temporary file then stays and the installed file is untouched.
  bool Rename();
  // Finish, then Rename.
  bool Commit();
  // Closes and removes the temporary file.
  void Discard();
  // Closes the temporary file and leaves it where it is.
  void Close();

 private:
  std::string temp_path_;
  std::string target_path_;
  UniqueFd fd_;
};

}  // namespace base
