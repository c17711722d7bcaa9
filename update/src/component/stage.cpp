#include "component/stage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "component/component.h"
#include "component/error.h"
#include "component/install_file.h"
#include "last_error.h"
#include "unique_fd.h"
#include "vlkc_log.h"
#include "write_file_atomic.h"

namespace update::component {

namespace {

namespace fs = std::filesystem;

// Only this program reads a staged file: no other user may read or change it before it is
// checked and installed.
constexpr mode_t kStagedMode = 0600;

// Copies `from` (read from its start) as the new file dir/file_name, whole or not at all: the
// copy fills a file at a temporary name in dir (0600), renamed to its name once every write and
// the close succeeded, removed otherwise. A run killed meanwhile leaves only the temporary name,
// so a file at its name is always complete. (Data held in memory goes through
// base::WriteFileAtomic, which does the same for a text.)
void CopyWhole(int from, const fs::path& dir, const std::string& file_name, std::error_code& ec) {
  ec.clear();
  std::string temp = (dir / ("." + file_name + ".XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.ok()) {
    ec = LastError();
    return;
  }
  if (::lseek(from, 0, SEEK_SET) != 0 || !CopyAll(from, fd.get())) ec = LastError();
  // A delayed write error shows only in the close.
  if (!ec && ::close(fd.Release()) != 0) ec = LastError();
  fd.Reset();
  if (!ec && ::rename(temp.c_str(), (dir / file_name).c_str()) != 0) ec = LastError();
  if (ec) ::unlink(temp.c_str());
}

}  // namespace

void EmptyStageDir(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  fs::remove_all(dir, ec);
  if (ec) return;
  fs::create_directories(dir, ec);
}

void StageFile(const fs::path& dir, const std::string& file_name, const fs::path& received,
               std::error_code& ec) {
  ec.clear();
  // Held open from here on, so that the mode is set on the very file that is moved.
  base::UniqueFd source(::open(received.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!source.ok() || ::fstat(source.get(), &st) != 0) {
    ec = LastError();
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  // Set before the move, so that the file is never in the work directory at another mode.
  if (::fchmod(source.get(), kStagedMode) != 0) {
    ec = LastError();
    return;
  }
  const fs::path file = dir / file_name;
  if (::rename(received.c_str(), file.c_str()) == 0) return;
  if (errno != EXDEV) {
    ec = LastError();
    return;
  }
  CopyWhole(source.get(), dir, file_name, ec);
  if (ec) return;
  // The copy is whole: what it was made from is no longer needed, and what cannot be removed
  // here goes with the rest of where it came from.
  if (::unlink(received.c_str()) != 0) {
    VLKC_LOG(VLKC_LOG_WARNING, "Failed to remove %s: %s", received.c_str(),
             LastError().message().c_str());
  }
}

void StageData(const fs::path& dir, const std::string& file_name, const fs::path& received,
               std::error_code& ec) {
  EmptyStageDir(dir, ec);
  if (ec) return;
  StageFile(dir, file_name, received, ec);
}

void StageBytes(const fs::path& dir, const std::string& file_name, const std::string& data,
                std::error_code& ec) {
  EmptyStageDir(dir, ec);
  if (ec) return;
  if (base::WriteFileAtomic((dir / file_name).string(), data, kStagedMode) != 0) ec = LastError();
}

bool InstallStaged(const fs::path& staged, bool (*installer)(const char*), std::error_code& ec) {
  ec.clear();
  if (installer(staged.c_str())) return true;
  ec = error::Code::bad_signature_file;
  return false;
}

}  // namespace update::component
