#include "sqlite3_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

namespace base {
namespace sqlite3 {

namespace {

// SQLite's own binding calls dispose of the data through the destructor even when they fail;
// the paths that do not reach them keep that promise here.
void dispose(const void* data, sqlite3_destructor_type destructor) {
  if (data != nullptr && destructor != SQLITE_STATIC && destructor != SQLITE_TRANSIENT)
    destructor(const_cast<void*>(data));
}

// Creates a missing file empty, with exactly `mode` whatever the umask. False when it cannot be
// created or given its mode.
bool create_with_mode(const char* path, unsigned mode) {
  const int how = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(open(path, how, mode & 07777));
  if (fd.get() < 0) return errno == EEXIST;  // made meanwhile by someone else: open it as it is
  return fchmod(fd.get(), mode & 07777) == 0;
}

}  // namespace

Database Open(const char* path, int flags) {
  if (path == nullptr) return nullptr;
  ::sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path, &db, flags, nullptr);
  Database handle(db);
  if (rc != SQLITE_OK) handle.reset();
  return handle;
}

Database OpenWithPermission(const char* path, int flags, unsigned mode) {
  if (path == nullptr) return nullptr;
  if (access(path, R_OK) == 0 || (flags & SQLITE_OPEN_READWRITE) == 0) return Open(path, flags);
  struct stat st;
  if (lstat(path, &st) == 0) {
    // There but not readable to us: neither its content nor its mode is ours to change.
    return nullptr;
  }
  if (errno != ENOENT || !create_with_mode(path, mode)) return nullptr;
  return Open(path, flags);
}

Statement Prepare(::sqlite3* db, const char* sql) {
  if (db == nullptr || sql == nullptr) return nullptr;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  Statement handle(stmt);
  if (rc != SQLITE_OK) handle.reset();
  return handle;
}

bool BeginTransaction(::sqlite3* db) {
  return db != nullptr && sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool EndTransaction(::sqlite3* db) {
  return db != nullptr && sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool BindText(sqlite3_stmt* stmt, int index, const char* text, sqlite3_destructor_type destructor) {
  if (stmt == nullptr) {
    dispose(text, destructor);
    return false;
  }
  if (text == nullptr || *text == '\0') {
    dispose(text, destructor);
    return sqlite3_bind_null(stmt, index) == SQLITE_OK;
  }
  return sqlite3_bind_text(stmt, index, text, -1, destructor) == SQLITE_OK;
}

bool BindText(sqlite3_stmt* stmt, int index, const std::string& text,
              sqlite3_destructor_type /*destructor*/) {
  return BindText(stmt, index, text.c_str(), SQLITE_TRANSIENT);
}

bool BindBlob(sqlite3_stmt* stmt, int index, const void* data, uint64_t size,
              sqlite3_destructor_type destructor) {
  if (stmt == nullptr) {
    dispose(data, destructor);
    return false;
  }
  if (size == 0) {
    dispose(data, destructor);
    return sqlite3_bind_null(stmt, index) == SQLITE_OK;
  }
  // The 64-bit call refuses a size SQLite cannot hold instead of binding a shortened one.
  return sqlite3_bind_blob64(stmt, index, data, size, destructor) == SQLITE_OK;
}

bool HasTable(::sqlite3* db, const char* name) {
  Statement stmt = Prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?1;");
  if (!stmt) return false;
  if (!BindText(stmt.get(), 1, name != nullptr ? name : "", SQLITE_TRANSIENT)) return false;
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  return sqlite3_data_count(stmt.get()) > 0;
}

}  // namespace sqlite3
}  // namespace base
