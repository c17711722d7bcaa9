#include "exchange/spool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "component/factory.h"
#include "component/work_dir.h"
#include "last_error.h"
#include "own_files.h"
#include "vlkc_log.h"
#include "write_all.h"

namespace update {

namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "spool-";
// A spool just made can be taken by another run's RemoveLeftOvers before it is locked; that
// loses only the moment, and is tried again a few times.
constexpr int kCreateAttempts = 8;

// One object's plain data as a file of the spool, removed again unless it is kept whole.
class SpoolFile final : public kzo::PlainSink {
 public:
  SpoolFile(int dir_fd, std::string name, fs::path path, base::UniqueFd fd, uint64_t needed)
      : dir_fd_(dir_fd),
        name_(std::move(name)),
        path_(std::move(path)),
        fd_(std::move(fd)),
        needed_(needed) {}
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile() override {
    // A file that cannot be unlinked here still goes with the spool's directory.
    if (!kept_) (void)::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  void Write(const char* data, size_t size, std::error_code& ec) override {
    ec.clear();
    // The decoder goes on handing over the rest: the first failure is the one told.
    if (failed_) {
      ec = failed_;
      return;
    }
    if (!fd_.ok()) {
      ec = std::make_error_code(std::errc::bad_file_descriptor);
      return;
    }
    if (!base::WriteAll(fd_.get(), data, size)) {
      ec = LastError();
      Failed(ec);
      return;
    }
    size_ += size;
  }

  void Keep(kzo::Object& object, std::error_code& ec) override {
    ec.clear();
    // A delayed write error (a full disk) shows in the close, so its result counts.
    if (!fd_.ok()) {
      ec = std::make_error_code(std::errc::bad_file_descriptor);
      return;
    }
    if (::close(fd_.Release()) != 0) {
      ec = LastError();
      Failed(ec);
      return;
    }
    kept_ = true;
    object.SetDataFile(path_.string(), size_);
  }

 private:
  // The error alone ("No space left on device") names neither the file system nor how much it
  // lacked: the line does.
  void Failed(const std::error_code& ec) {
    failed_ = ec;
    VLKC_LOG(VLKC_LOG_ERROR, "%s writing %s: %llu bytes needed, %llu written",
             ec.message().c_str(), path_.c_str(), static_cast<unsigned long long>(needed_),
             static_cast<unsigned long long>(size_));
  }

  const int dir_fd_;
  const std::string name_;
  const fs::path path_;
  base::UniqueFd fd_;
  // The object's bound: its signed length in the run.
  const uint64_t needed_;
  uint64_t size_ = 0;
  std::error_code failed_;
  bool kept_ = false;
};

// The parameter object's text, kept by the spool in an object of its own rather than in the
// package's: the spool lets it go as the next parameter object begins.
class ParamsSink final : public kzo::PlainSink {
 public:
  explicit ParamsSink(std::optional<kzo::Object>& held)
      : held_(held), text_(kzo::MemorySink(Spool::kMaxParamsSize)) {}

  void Write(const char* data, size_t size, std::error_code& ec) override {
    text_->Write(data, size, ec);
  }

  void Keep(kzo::Object& object, std::error_code& ec) override {
    kzo::Object& held = held_.emplace();
    text_->Keep(held, ec);
    if (ec) {
      held_.reset();
      return;
    }
    object.SetDataFile(std::string(), held.DataSize());
  }

 private:
  std::optional<kzo::Object>& held_;
  const std::unique_ptr<kzo::PlainSink> text_;
};

// Takes the lock of the spool held open at fd without waiting: false when a live run holds it.
bool TryLock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether the directory held open at fd is still where it was made (not removed meanwhile).
bool StillThere(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Names in the area that a spool may have.
std::vector<std::string> SpoolNames(int area_fd) {
  return own_files::Names(area_fd,
                          [](const std::string& name) { return name.rfind(kPrefix, 0) == 0; });
}

}  // namespace

Spool::~Spool() { Remove(); }

void Spool::Create(const fs::path& area, std::error_code& ec) {
  Remove();
  base::UniqueFd area_fd = component::OpenOwnDir(area, ec);
  if (ec) return;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = (area / (std::string(kPrefix) + "XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) {
      ec = LastError();
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to create a spool in %s: %s", area.c_str(),
               ec.message().c_str());
      return;
    }
    const std::string name = fs::path(path).filename().string();
    base::UniqueFd fd(::openat(area_fd.get(), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.ok() && TryLock(fd.get()) && StillThere(fd.get())) {
      dir_ = std::move(path);
      dir_fd_ = std::move(fd);
      return;
    }
    // Taken as a left-over between its making and its lock: the other run removes it.
  }
  ec = std::make_error_code(std::errc::resource_unavailable_try_again);
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to create a spool in %s: %s", area.c_str(),
           ec.message().c_str());
}

void Spool::Remove() {
  params_.reset();
  if (dir_.empty()) return;
  // Removed while still locked, so that no other run sees it half gone.
  component::RemoveOrWarn(dir_);
  dir_fd_.Reset();
  dir_.clear();
  files_ = 0;
  unclaimed_ = 0;
}

void Spool::RemoveLeftOvers(const fs::path& area) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(area, ec))) return;
  // Nothing is removed from an area that is not ours alone.
  base::UniqueFd area_fd = component::OpenOwnDir(area, ec);
  if (ec) return;
  for (const std::string& name : SpoolNames(area_fd.get())) {
    base::UniqueFd fd(::openat(area_fd.get(), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok() || !TryLock(fd.get())) continue;
    component::RemoveLeftover(area / name);
  }
}

std::unique_ptr<kzo::PlainSink> Spool::Open(const kzo::Object& described, std::error_code& ec) {
  ec.clear();
  if (described.Type() == "KZOR") {
    params_.reset();
    return std::make_unique<ParamsSink>(params_);
  }
  if (!component::ClaimsObject(described.ID())) {
    ++unclaimed_;
    return nullptr;
  }
  if (!dir_fd_.ok()) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return nullptr;
  }
  const std::string name = std::to_string(files_++);
  base::UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                             O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) {
    ec = LastError();
    VLKC_LOG(VLKC_LOG_ERROR, "%s creating %s: %llu bytes needed", ec.message().c_str(),
             (dir_ / name).c_str(), static_cast<unsigned long long>(described.DataBound()));
    return nullptr;
  }
  return std::make_unique<SpoolFile>(dir_fd_.get(), name, dir_ / name, std::move(fd),
                                     described.DataBound());
}

}  // namespace update
