#include "component/work_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <string>

#include "last_error.h"
#include "own_files.h"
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

// Whether name can be an object ID: 17 digits and capital letters.
bool IsObjectIdName(const std::string& name) {
  if (name.size() != 17) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Removes path and everything under it; false, with the warning logged, when that fails.
bool RemovedOrWarned(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) VLKC_LOG(VLKC_LOG_WARNING, "Failed to remove %s: %s", path.c_str(), ec.message().c_str());
  return !ec;
}

// Whether a file of ours alone stands at path (not followed): regular, with one link, that no
// one else may write.
bool HoldsOwnFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 &&
         own_files::Fault(st, own_files::Kind::kFile) == nullptr;
}

// A file system that takes nothing more cannot be worked in, however right the folder is.
void CheckWritable(int fd, const fs::path& area, std::error_code& ec) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) {
    ec = LastError();
  } else if ((vfs.f_flag & ST_RDONLY) != 0) {
    ec = std::make_error_code(std::errc::read_only_file_system);
  } else if (vfs.f_bavail == 0) {
    ec = std::make_error_code(std::errc::no_space_on_device);
  }
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused work area %s: %s", area.c_str(), ec.message().c_str());
  }
}

// Makes the area with its parents where it is missing, after moving aside whatever stands at
// its name that is not ours alone; then holds it open as OpenOwnDir does, takes its mode to
// kAreaMode and checks that its file system takes writes.
void MakeArea(const fs::path& area, std::error_code& ec) {
  ec.clear();
  fs::create_directories(area.parent_path(), ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to create %s: %s", area.parent_path().c_str(),
             ec.message().c_str());
    return;
  }
  own_files::ClaimOrSay(area.parent_path(), area.filename(), own_files::Kind::kFolder, ec);
  if (ec) return;
  if (::mkdir(area.c_str(), kAreaMode) != 0 && errno != EEXIST) {
    ec = LastError();
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to create %s: %s", area.c_str(), ec.message().c_str());
    return;
  }
  base::UniqueFd fd = OpenOwnDir(area, ec);
  if (ec) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 ||
      ((st.st_mode & 07777) != kAreaMode && ::fchmod(fd.get(), kAreaMode) != 0)) {
    ec = LastError();
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to chmod %s: %s", area.c_str(), ec.message().c_str());
    return;
  }
  CheckWritable(fd.get(), area, ec);
}

}  // namespace

fs::path WorkDirRoot() { return ChosenArea(); }

fs::path ChooseWorkArea(std::error_code& ec) {
  ec.clear();
  if (TmpIsMemory()) {
    MakeArea(kDiskWorkArea, ec);
    if (!ec) {
      VLKC_LOG(VLKC_LOG_INFO, "Work area on disk: %s (/tmp is a tmpfs)", kDiskWorkArea);
      ChosenArea() = kDiskWorkArea;
      return ChosenArea();
    }
  }
  // The fall-back is made with the same care; ec keeps why the disk was not taken, and a
  // failure here has its own line.
  std::error_code fallback;
  MakeArea(kTmpWorkArea, fallback);
  if (!ec) ec = fallback;
  ChosenArea() = kTmpWorkArea;
  return ChosenArea();
}

base::UniqueFd OpenOwnDir(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  // Not opened as a directory at once: a link would then read as no directory, not as a link.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.ok() && ::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode)) errno = ENOTDIR;
  if (!fd.ok() || !S_ISDIR(st.st_mode)) {
    ec = LastError();
    const std::string what =
        ec.value() == ELOOP ? own_files::FlawText(own_files::Flaw::kLink, own_files::Kind::kFolder)
                            : ec.message();
    VLKC_LOG(VLKC_LOG_ERROR, "Refused work area %s: %s", dir.c_str(), what.c_str());
    return base::UniqueFd();
  }
  // Opened without following and found a folder: what is left to refuse is its owner and who
  // else may write to it.
  const char* refusal = own_files::Fault(st, own_files::Kind::kFolder);
  if (refusal != nullptr) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
    VLKC_LOG(VLKC_LOG_ERROR, "Refused work area %s: %s", dir.c_str(), refusal);
    return base::UniqueFd();
  }
  return fd;
}

void RemoveStagedLeftovers(const fs::path& area, StagedFileThatStaysFn stays) {
  struct stat st {};
  if (::lstat(area.c_str(), &st) != 0 ||
      own_files::Fault(st, own_files::Kind::kFolder) != nullptr) {
    return;
  }
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(area, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code kind;
    if (!IsObjectIdName(name) || !entry.is_directory(kind) || entry.is_symlink(kind)) continue;
    const char* kept = stays(name);
    if (kept == nullptr || !HoldsOwnFile(entry.path() / kept)) {
      RemoveLeftover(entry.path());
      continue;
    }
    std::error_code listed;
    for (const fs::directory_entry& inside : fs::directory_iterator(entry.path(), listed)) {
      if (inside.path().filename() != kept) RemoveLeftover(inside.path());
    }
  }
}

void RemoveLeftover(const fs::path& path) {
  if (RemovedOrWarned(path)) {
    VLKC_LOG(VLKC_LOG_INFO, "Removed what an earlier run left: %s", path.c_str());
  }
}

void RemoveOrWarn(const fs::path& path) { (void)RemovedOrWarned(path); }

}  // namespace update::component
