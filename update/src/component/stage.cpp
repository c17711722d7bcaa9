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

// Writes a file that becomes dir/file_name whole or not at all: `write` fills a new file at a
// temporary name in dir (0600), which is renamed to its name once every write and the close
// succeeded, and removed otherwise. A run killed meanwhile leaves only the temporary name, so a
// file at its name is always complete.
template <typename Write>
void WriteWhole(const fs::path& dir, const std::string& file_name, Write write,
                std::error_code& ec) {
  ec.clear();
  std::string temp = (dir / ("." + file_name + ".XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.ok()) {
    ec = LastError();
    return;
  }
  if (::fchmod(fd.get(), kStagedMode) != 0 || !write(fd.get())) ec = LastError();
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
  const int from = source.get();
  WriteWhole(
      dir, file_name,
      [from](int to) { return ::lseek(from, 0, SEEK_SET) == 0 && CopyAll(from, to); }, ec);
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
  WriteWhole(
      dir, file_name, [&data](int fd) { return base::WriteAll(fd, data.data(), data.size()); },
      ec);
}

bool InstallStaged(const fs::path& staged, bool (*installer)(const char*), std::error_code& ec) {
  ec.clear();
  if (installer(staged.c_str())) return true;
  ec = error::Code::bad_signature_file;
  return false;
}

}  // namespace update::component
