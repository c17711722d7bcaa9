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
#include "write_all.h"

namespace update::component {

namespace {

namespace fs = std::filesystem;

// Only this program reads a staged file: no other user may read or change it before it is
// checked and installed.
constexpr mode_t kStagedMode = 0600;

// Closes `fd` (a file just written at `file`), counting a delayed write error that shows only
// in the close; on any failure so far (`ec`) or then, the short file is removed.
void CloseWritten(base::UniqueFd& fd, const fs::path& file, std::error_code& ec) {
  if (!ec && ::close(fd.Release()) != 0) ec = LastError();
  fd.Reset();
  if (ec) ::unlink(file.c_str());
}

// Writes `size` bytes as the new file `file`, removed again unless they all reached it.
void WriteNewFile(const fs::path& file, const char* data, size_t size, std::error_code& ec) {
  ec.clear();
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStagedMode));
  if (!fd.ok()) {
    ec = LastError();
    return;
  }
  if (!base::WriteAll(fd.get(), data, size)) ec = LastError();
  CloseWritten(fd, file, ec);
}

// The received file, read from `source`, copied as `target` on another file system.
void CopyAcross(int source, const fs::path& target, std::error_code& ec) {
  ec.clear();
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStagedMode));
  if (!out.ok()) {
    ec = LastError();
    return;
  }
  if (::lseek(source, 0, SEEK_SET) != 0 || !CopyAll(source, out.get())) ec = LastError();
  CloseWritten(out, target, ec);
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
  CopyAcross(source.get(), file, ec);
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
  WriteNewFile(dir / file_name, data.data(), data.size(), ec);
}

bool InstallStaged(const fs::path& staged, bool (*installer)(const char*), std::error_code& ec) {
  ec.clear();
  if (installer(staged.c_str())) return true;
  ec = error::Code::bad_signature_file;
  return false;
}

}  // namespace update::component
