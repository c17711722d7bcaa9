#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlite3_util.h"
#include "test_util.h"

namespace {

namespace db = base::sqlite3;

const std::string kDir = "/tmp/sqlite-helpers";

class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::system(("rm -rf " + kDir).c_str());
    mkdir(kDir.c_str(), 0755);
  }
  std::string Path(const std::string& name) const { return kDir + "/" + name; }

  // A database made by the sqlite3 tool, as a browser profile would hold one.
  std::string Fixture() {
    const std::string path = Path("cert9.db");
    const std::string sql =
        "CREATE TABLE nssPublic (id INTEGER PRIMARY KEY, a11 BLOB, label TEXT NOT NULL);"
        "CREATE VIEW v AS SELECT id FROM nssPublic;"
        "CREATE INDEX idx ON nssPublic(label);";
    EXPECT_EQ(std::system(("sqlite3 " + path + " '" + sql + "'").c_str()), 0);
    return path;
  }

  static std::string Query(const std::string& path, const std::string& sql) {
    testutil::Result r = testutil::Run({"/usr/bin/sqlite3", path, sql});
    return r.out;
  }
};

TEST_F(Sqlite, OpenAndHasTable) {
  db::Database conn = db::Open(Fixture().c_str(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn);
  struct Case {
    const char* name;
    bool has;
  } cases[] = {
      // The name is compared as bound, case and all.
      {.name = "nssPublic", .has = true},
      {.name = "nsspublic", .has = false},
      {.name = "v", .has = false},
      {.name = "idx", .has = false},
      {.name = "", .has = false},
      {.name = "sqlite_master", .has = false},
      {.name = "x' OR '1'='1", .has = false},
  };
  for (const Case& c : cases) EXPECT_EQ(db::HasTable(conn.get(), c.name), c.has) << c.name;
  EXPECT_FALSE(db::HasTable(conn.get(), nullptr));
  EXPECT_FALSE(db::HasTable(nullptr, "nssPublic"));
}

TEST_F(Sqlite, OpenFailuresGiveEmptyHandles) {
  EXPECT_FALSE(db::Open(Path("missing.db").c_str(), SQLITE_OPEN_READONLY));
  EXPECT_FALSE(db::Open(Path("missing.db").c_str(), SQLITE_OPEN_READWRITE));
  EXPECT_FALSE(testutil::Exists(Path("missing.db")));
  EXPECT_FALSE(db::Open(nullptr, SQLITE_OPEN_READONLY));
  EXPECT_TRUE(db::Open(Path("made.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  // Not a database: opening succeeds lazily, the first statement fails.
  testutil::WriteFile(Path("junk.db"), std::string(4096, 'j'));
  db::Database junk = db::Open(Path("junk.db").c_str(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(junk);
  EXPECT_FALSE(db::Prepare(junk.get(), "SELECT * FROM sqlite_master"));
  EXPECT_FALSE(db::HasTable(junk.get(), "nssPublic"));
}

TEST_F(Sqlite, OpenWithPermissionCreatesExactModeUnderAnyUmask) {
  for (mode_t mask : {077, 022, 0}) {
    testutil::ScopedUmask scoped(mask);
    const std::string path = Path("new-" + std::to_string(mask) + ".db");
    db::Database conn = db::OpenWithPermission(path.c_str(), SQLITE_OPEN_READWRITE, 0600);
    ASSERT_TRUE(conn) << mask;
    EXPECT_EQ(testutil::ModeOf(path) & 07777, 0600u) << mask;
    auto stmt = db::Prepare(conn.get(), "CREATE TABLE t (x)");
    ASSERT_TRUE(stmt);
    EXPECT_EQ(sqlite3_step(stmt.get()), SQLITE_DONE);
  }
  {
    testutil::ScopedUmask scoped(077);
    const std::string path = Path("wide.db");
    ASSERT_TRUE(db::OpenWithPermission(path.c_str(), SQLITE_OPEN_READWRITE, 0644));
    EXPECT_EQ(testutil::ModeOf(path) & 07777, 0644u);
  }
  // Read-only: nothing is created and SQLite's own open fails.
  EXPECT_FALSE(db::OpenWithPermission(Path("ro.db").c_str(), SQLITE_OPEN_READONLY, 0600));
  EXPECT_FALSE(testutil::Exists(Path("ro.db")));
  // Missing folder.
  EXPECT_FALSE(db::OpenWithPermission(Path("no/dir.db").c_str(), SQLITE_OPEN_READWRITE, 0600));
}

TEST_F(Sqlite, OpenWithPermissionLeavesExistingFilesAlone) {
  const std::string path = Fixture();
  chmod(path.c_str(), 0640);
  const std::string before = testutil::ReadFile(path);
  ASSERT_TRUE(db::OpenWithPermission(path.c_str(), SQLITE_OPEN_READWRITE, 0600));
  EXPECT_EQ(testutil::ModeOf(path) & 07777, 0640u);
  EXPECT_EQ(testutil::ReadFile(path), before);

  // A file the caller may not read, with read-write flags: neither truncated nor re-moded.
  // Owned by the caller, so that nothing but the helper's own restraint keeps the mode.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  pid_t helper = fork();
  if (helper == 0) {
    if (setuid(65534) != 0) _exit(100);
    _exit(db::OpenWithPermission(path.c_str(), SQLITE_OPEN_READWRITE, 0666) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testutil::ModeOf(path) & 07777, 0200u);
  EXPECT_EQ(testutil::ReadFile(path), before);

  // A link where the file should be is not followed to create something elsewhere.
  const std::string link = Path("dangling.db");
  ASSERT_EQ(symlink(Path("target.db").c_str(), link.c_str()), 0);
  EXPECT_FALSE(db::OpenWithPermission(link.c_str(), SQLITE_OPEN_READWRITE, 0600));
  EXPECT_FALSE(testutil::Exists(Path("target.db")));
}

TEST_F(Sqlite, PrepareTakesTheFirstStatementOnly) {
  db::Database conn = db::Open(Fixture().c_str(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn);
  auto stmt = db::Prepare(conn.get(), "SELECT 1; DROP TABLE nssPublic;");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_step(stmt.get()), SQLITE_DONE);
  EXPECT_TRUE(db::HasTable(conn.get(), "nssPublic"));
  EXPECT_FALSE(db::Prepare(conn.get(), "SELEKT 1"));
  EXPECT_FALSE(db::Prepare(conn.get(), "SELECT * FROM missing"));
  EXPECT_FALSE(db::Prepare(conn.get(), ""));  // no statement at all
  EXPECT_FALSE(db::Prepare(nullptr, "SELECT 1"));
  EXPECT_FALSE(db::Prepare(conn.get(), nullptr));
}

TEST_F(Sqlite, TransactionsAndBinding) {
  const std::string path = Fixture();
  {
    db::Database conn = db::Open(path.c_str(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn);
    EXPECT_FALSE(db::EndTransaction(conn.get()));  // none open
    ASSERT_TRUE(db::BeginTransaction(conn.get()));
    EXPECT_FALSE(db::BeginTransaction(conn.get()));  // already open

    auto insert = db::Prepare(conn.get(), "INSERT INTO nssPublic (a11, label) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    const std::string blob("\x01\x00\xff\x7f", 4);
    EXPECT_TRUE(db::BindBlob(insert.get(), 1, blob.data(), blob.size(), SQLITE_STATIC));
    // The bound text ends at its first zero byte.
    EXPECT_TRUE(db::BindText(insert.get(), 2, std::string("CA one\0hidden", 13), SQLITE_TRANSIENT));
    EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);

    // Size 0 binds NULL, not an empty blob; a heap copy handed over with free is disposed of.
    sqlite3_reset(insert.get());
    void* owned = std::malloc(8);
    EXPECT_TRUE(db::BindBlob(insert.get(), 1, owned, 0, std::free));
    EXPECT_TRUE(db::BindText(insert.get(), 2, "CA two", SQLITE_TRANSIENT));
    EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);

    // An empty text binds NULL, which the NOT NULL column refuses.
    sqlite3_reset(insert.get());
    EXPECT_TRUE(db::BindText(insert.get(), 2, "", SQLITE_STATIC));
    EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_CONSTRAINT);

    // Out of range index, oversized blob, no statement: refused, ownership honoured.
    sqlite3_reset(insert.get());
    EXPECT_FALSE(db::BindText(insert.get(), 3, "x", SQLITE_STATIC));
    EXPECT_FALSE(db::BindBlob(insert.get(), 0, blob.data(), blob.size(), SQLITE_STATIC));
    EXPECT_FALSE(db::BindBlob(insert.get(), 1, blob.data(), uint64_t{1} << 31, SQLITE_STATIC));
    EXPECT_FALSE(db::BindBlob(nullptr, 1, std::malloc(4), 4, std::free));
    EXPECT_FALSE(db::BindText(nullptr, 1, "x", SQLITE_STATIC));

    ASSERT_TRUE(db::EndTransaction(conn.get()));
    EXPECT_FALSE(db::EndTransaction(conn.get()));
  }
  EXPECT_EQ(Query(path, "SELECT id, hex(a11), typeof(a11), label FROM nssPublic ORDER BY id"),
            "1|0100FF7F|blob|CA one\n2||null|CA two\n");
}

// Every way a caller may hand text over, each with a text long enough to live on the heap, so that
// a binding left pointing at released memory shows under AddressSanitizer.
TEST_F(Sqlite, BoundTextStaysValidUntilTheStatementRuns) {
  const std::string path = Fixture();
  db::Database conn = db::Open(path.c_str(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn);
  auto insert = db::Prepare(conn.get(), "INSERT INTO nssPublic (label) VALUES (?1)");
  ASSERT_TRUE(insert);
  auto step = [&insert] {
    const int rc = sqlite3_step(insert.get());
    sqlite3_reset(insert.get());
    return rc;
  };
  // C text that outlives the statement, not copied.
  static const char kLiteral[] = "a literal certificate label that lives for ever";
  ASSERT_TRUE(db::BindText(insert.get(), 1, kLiteral, SQLITE_STATIC));
  EXPECT_EQ(step(), SQLITE_DONE);
  // C text handed over with its release function: SQLite frees it, nobody else does.
  ASSERT_TRUE(db::BindText(insert.get(), 1, strdup("a heap label whose release is SQLite's task"), std::free));
  EXPECT_EQ(step(), SQLITE_DONE);
  // An empty text handed over is released though NULL is bound.
  EXPECT_TRUE(db::BindText(insert.get(), 1, strdup(""), std::free));
  EXPECT_EQ(step(), SQLITE_CONSTRAINT);
  EXPECT_TRUE(db::BindText(insert.get(), 1, static_cast<const char*>(nullptr), SQLITE_STATIC));
  EXPECT_EQ(step(), SQLITE_CONSTRAINT);
  // A temporary string, even with SQLITE_STATIC: gone before the statement runs.
  ASSERT_TRUE(db::BindText(insert.get(), 1, std::string("a temporary string label, freed at the semicolon"),
                           SQLITE_STATIC));
  EXPECT_EQ(step(), SQLITE_DONE);
  // A string whose buffer is released by the time the statement runs.
  {
    std::string label = "a named string label that is changed before the step";
    ASSERT_TRUE(db::BindText(insert.get(), 1, label, SQLITE_STATIC));
    label.assign(200, 'x');  // moves to a new buffer and frees the old one
  }
  EXPECT_EQ(step(), SQLITE_DONE);
  // Refused bindings still release what was handed over.
  EXPECT_FALSE(db::BindText(insert.get(), 9, strdup("out of range, still released"), std::free));
  EXPECT_FALSE(db::BindText(nullptr, 1, strdup("no statement, still released"), std::free));
  insert.reset();
  conn.reset();
  EXPECT_EQ(Query(path, "SELECT label FROM nssPublic ORDER BY id"),
            "a literal certificate label that lives for ever\n"
            "a heap label whose release is SQLite's task\n"
            "a temporary string label, freed at the semicolon\n"
            "a named string label that is changed before the step\n");
}

TEST_F(Sqlite, UncommittedTransactionIsRolledBackOnClose) {
  const std::string path = Fixture();
  {
    db::Database conn = db::Open(path.c_str(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db::BeginTransaction(conn.get()));
    auto insert = db::Prepare(conn.get(), "INSERT INTO nssPublic (label) VALUES ('lost')");
    ASSERT_TRUE(insert);
    EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
  }  // statement finalised, then connection closed
  EXPECT_EQ(Query(path, "SELECT count(*) FROM nssPublic"), "0\n");
}

}  // namespace
