#include "component/work_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <string>

#include "component/last_error.h"
#include "vlkc_log.h"

namespace update::component {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kAreaMode = 0700;

fs::path& ChosenArea() {
  static fs::path area = kTmpWorkArea;
  return area;
}

// Whether /tmp is held in memory; a /tmp that cannot be asked counts as on disk, as it was
// taken before there was a choice.
bool TmpIsMemory() {
  struct statfs fs {};
  if (::statfs("/tmp", &fs) != 0) {
    VLKC_LOG(VLKC_LOG_WARNING, "Failed to learn the file system of /tmp: %s",
             LastError().message().c_str());
    return false;
  }
  return fs.f_type == TMPFS_MAGIC;
}

// Makes the area with its parents where it is missing, then holds it open as OpenOwnDir does and
// takes its mode to kAreaMode.
void MakeArea(const fs::path& area, std::error_code& ec) {
  ec.clear();
  fs::create_directories(area.parent_path(), ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to create %s: %s", area.parent_path().c_str(),
             ec.message().c_str());
    return;
  }
  if (::mkdir(area.c_str(), kAreaMode) != 0 && errno != EEXIST) {
    ec = LastError();
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to create %s: %s", area.c_str(), ec.message().c_str());
    return;
  }
  base::UniqueFd fd = OpenOwnDir(area, ec);
  if (ec) return;
  if (::fchmod(fd.get(), kAreaMode) != 0) {
    ec = LastError();
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to chmod %s: %s", area.c_str(), ec.message().c_str());
  }
}

}  // namespace

fs::path WorkDirRoot() { return ChosenArea(); }

fs::path ChooseWorkArea(std::error_code& ec) {
  const bool on_disk = TmpIsMemory();
  const fs::path area = on_disk ? kDiskWorkArea : kTmpWorkArea;
  MakeArea(area, ec);
  if (ec) return ChosenArea();
  if (on_disk) VLKC_LOG(VLKC_LOG_INFO, "Work area on disk: %s (/tmp is a tmpfs)", area.c_str());
  ChosenArea() = area;
  return area;
}

base::UniqueFd OpenOwnDir(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  // Not opened as a directory at once: a link would then read as no directory, not as a link.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.ok() && ::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode)) errno = ENOTDIR;
  if (!fd.ok() || !S_ISDIR(st.st_mode)) {
    ec = LastError();
    const std::string what = ec.value() == ELOOP ? "it is a link" : ec.message();
    VLKC_LOG(VLKC_LOG_ERROR, "Refused work area %s: %s", dir.c_str(), what.c_str());
    return base::UniqueFd();
  }
  const char* refusal = nullptr;
  if (st.st_uid != ::geteuid()) {
    refusal = "it is another user's";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = "others may write to it";
  }
  if (refusal != nullptr) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
    VLKC_LOG(VLKC_LOG_ERROR, "Refused work area %s: %s", dir.c_str(), refusal);
    return base::UniqueFd();
  }
  return fd;
}

void RemoveOrWarn(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) VLKC_LOG(VLKC_LOG_WARNING, "Failed to remove %s: %s", path.c_str(), ec.message().c_str());
}

}  // namespace update::component
