// Thin helpers over SQLite: owned connections and statements, transactions, binding, table test.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "c_ptr.h"

namespace base {
namespace sqlite3 {

// Empty when the database could not be opened or the statement not prepared.
using Database = CPtr<::sqlite3, sqlite3_close>;
using Statement = CPtr<sqlite3_stmt, sqlite3_finalize>;

Database Open(const char* path, int flags);
// As Open; with read-write flags, a missing file is first created empty with exactly `mode`.
Database OpenWithPermission(const char* path, int flags, unsigned mode);
// Prepares the first statement of `sql`.
Statement Prepare(::sqlite3* db, const char* sql);
bool BeginTransaction(::sqlite3* db);
bool EndTransaction(::sqlite3* db);
// Binds `text` up to its first zero byte; a null or empty text binds NULL. `destructor` goes to
// SQLite unchanged: SQLITE_STATIC for a text that outlives the statement's run, SQLITE_TRANSIENT
// to have SQLite copy it, or the function that releases a text handed over (called also when the
// binding fails or NULL is bound).
bool BindText(sqlite3_stmt* stmt, int index, const char* text, sqlite3_destructor_type destructor);
// A string may be a temporary, or change its buffer, before the statement runs: SQLite always
// copies it, whatever `destructor` says (a string's buffer is never SQLite's to keep or release).
bool BindText(sqlite3_stmt* stmt, int index, const std::string& text,
              sqlite3_destructor_type destructor);
// Binds `size` bytes; a size of 0 binds NULL. `destructor` disposes of `data` as SQLite's own
// binding calls do, also when binding fails.
bool BindBlob(sqlite3_stmt* stmt, int index, const void* data, uint64_t size,
              sqlite3_destructor_type destructor);
// Whether the database has a table (not a view or an index) called `name`.
bool HasTable(::sqlite3* db, const char* name);

}  // namespace sqlite3
}  // namespace base
