// The shared state file at its real path: creation, repair, field writes seen by other processes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "c_ptr.h"
#include "strlcpy.h"
#include "test_util.h"
#include "vlkc_shm.h"

using testutil::ReadFile;
using testutil::WriteFile;

namespace {

// The output is the same for each seed, so every test's content is reproducible. Each mt19937
// value is cast to char, keeping one byte.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A failed stat is recorded as a test failure and returns a zeroed struct, so the caller's
// comparisons fail instead of reading garbage.
struct stat StatOf(const char* path) {
  struct stat st = {};
  EXPECT_EQ(stat(path, &st), 0) << path;
  return st;
}

// Temporary files left beside the shared state file.
int Leftovers() {
  int n = 0;
  const base::DirPtr dir(opendir("/var/run"));
  if (dir == nullptr) return -1;
  while (struct dirent* e = readdir(dir.get()))
    if (strncmp(e->d_name, "vlkc.s.", 7) == 0) ++n;
  return n;
}

class ShmTest : public ::testing::Test {
 protected:
  // Starts each test from a missing file and no mapping.
  void SetUp() override { vlkc_delete_shm(); }
};

TEST_F(ShmTest, MissingFileIsCreatedZeroFilledWithExactSizeAndMode) {
  // A umask of 077 would strip the group and other bits, so the expected 0755 shows the mode does
  // not come from the umask.
  testutil::ScopedUmask mask(077);
  vlkc_shm_t* shm = vlkc_get_shm();
  ASSERT_NE(shm, nullptr);
  struct stat st = StatOf(VLKC_SHM_PATH);
  EXPECT_EQ(st.st_size, 10428);
  EXPECT_EQ(st.st_mode, S_IFREG | 0755u);
  EXPECT_EQ(ReadFile(VLKC_SHM_PATH), std::string(10428, '\0'));
  EXPECT_EQ(Leftovers(), 0);
  // The same mapping on every later call.
  EXPECT_EQ(vlkc_get_shm(), shm);
}

TEST_F(ShmTest, CreateKeepsAFileThatExists) {
  const std::string content = RandomBytes(10428, 1);
  WriteFile(VLKC_SHM_PATH, content);
  const ino_t ino = StatOf(VLKC_SHM_PATH).st_ino;
  // Creating over an existing file returns 0 and keeps the same bytes and the same inode.
  EXPECT_EQ(vlkc_create_shm(), 0);
  EXPECT_EQ(ReadFile(VLKC_SHM_PATH), content);
  EXPECT_EQ(StatOf(VLKC_SHM_PATH).st_ino, ino);
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(ShmTest, FieldsSitAtTheirOffsets) {
  std::string content = RandomBytes(10428, 2);
  const int32_t level = 5;
  const uint64_t modules = 0x0123456789abcdefULL;
  // Raw bytes at offsets 4, 8, 7980 and 8020 are read back through the struct's fields, which
  // checks the layout.
  memcpy(&content[4], &level, 4);
  memcpy(&content[8], &modules, 8);
  memcpy(&content[7980], "198.51.100.1", 13);
  memcpy(&content[8020], "203.0.113.9", 12);
  WriteFile(VLKC_SHM_PATH, content);

  vlkc_shm_t* shm = vlkc_get_shm();
  ASSERT_NE(shm, nullptr);
  EXPECT_EQ(shm->log_level, 5);
  EXPECT_EQ(shm->log_modules, modules);
  EXPECT_STREQ(shm->public_ip, "198.51.100.1");
  EXPECT_STREQ(shm->peer_ip, "203.0.113.9");
}

TEST_F(ShmTest, WritingAFieldChangesOnlyItsBytes) {
  const std::string before = RandomBytes(10428, 3);
  WriteFile(VLKC_SHM_PATH, before);
  vlkc_shm_t* shm = vlkc_get_shm();
  ASSERT_NE(shm, nullptr);

  strlcpy(shm->peer_ip, "203.0.113.7", sizeof shm->peer_ip);
  ASSERT_EQ(vlkc_sync_shm(shm), 0);

  std::string expected = before;
  // Only the 12 bytes of the new text, terminator included, differ; the rest of the field keeps
  // its random bytes.
  memcpy(&expected[8020], "203.0.113.7", 12);
  EXPECT_EQ(ReadFile(VLKC_SHM_PATH), expected);

  // A text longer than the field keeps 39 characters and its terminator inside the field.
  const std::string long_text(60, '9');
  strlcpy(shm->peer_ip, long_text.c_str(), sizeof shm->peer_ip);
  ASSERT_EQ(vlkc_sync_shm(shm), 0);
  memcpy(&expected[8020], long_text.data(), 39);
  // 8020 + 39 = 8059 is the field's last byte, where the terminator goes.
  expected[8059] = '\0';
  EXPECT_EQ(ReadFile(VLKC_SHM_PATH), expected);
}

TEST_F(ShmTest, AnotherProcessSeesWritesBothWays) {
  vlkc_shm_t* shm = vlkc_get_shm();
  ASSERT_NE(shm, nullptr);
  shm->log_level = 4;
  strlcpy(shm->peer_ip, "192.0.2.44", sizeof shm->peer_ip);
  ASSERT_EQ(vlkc_sync_shm(shm), 0);

  // The helper is a separate process with its own mapping of the file.
  testutil::Result r = testutil::Run({BASE_HELPER, "shm-read"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "peer=192.0.2.44\nlevel=4\n");

  r = testutil::Run({BASE_HELPER, "shm-write-public", "198.51.100.23"});
  ASSERT_EQ(r.status, 0);
  // The parent's existing mapping sees the child's write without being mapped again.
  EXPECT_STREQ(shm->public_ip, "198.51.100.23");
}

TEST_F(ShmTest, ShortFileIsExtendedInPlaceKeepingItsBytes) {
  const std::string head = RandomBytes(100, 4);
  WriteFile(VLKC_SHM_PATH, head);
  chmod(VLKC_SHM_PATH, 0755);
  const ino_t ino = StatOf(VLKC_SHM_PATH).st_ino;

  ASSERT_NE(vlkc_get_shm(), nullptr);
  struct stat st = StatOf(VLKC_SHM_PATH);
  EXPECT_EQ(st.st_ino, ino);  // the same file: a program mapping it keeps its view
  EXPECT_EQ(st.st_size, 10428);
  // The first 100 bytes are kept and the other 10328 read as zero.
  EXPECT_EQ(ReadFile(VLKC_SHM_PATH), head + std::string(10428 - 100, '\0'));
}

TEST_F(ShmTest, EmptyFileIsExtendedToAZeroFile) {
  WriteFile(VLKC_SHM_PATH, "");
  ASSERT_NE(vlkc_get_shm(), nullptr);
  EXPECT_EQ(ReadFile(VLKC_SHM_PATH), std::string(10428, '\0'));
}

TEST_F(ShmTest, LongerFileIsMappedWhole) {
  const std::string content = RandomBytes(20000, 5);
  WriteFile(VLKC_SHM_PATH, content);
  vlkc_shm_t* shm = vlkc_get_shm();
  ASSERT_NE(shm, nullptr);
  EXPECT_EQ(memcmp(shm, content.data(), 10428), 0);
  // The 9572 bytes past the first 10428 match as well, so the whole 20000-byte file is mapped.
  EXPECT_EQ(memcmp(reinterpret_cast<const char*>(shm) + 10428, content.data() + 10428, 9572), 0);
  EXPECT_EQ(StatOf(VLKC_SHM_PATH).st_size, 20000);
}

TEST_F(ShmTest, UnprivilegedProcessNeitherCreatesNorRepairs) {
  // Run as uid 65534 with no file, the helper gets null and prints level 6.
  testutil::Result r = testutil::Run({BASE_HELPER, "as-user", "65534", "shm-read"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "null\nlevel=6\n");
  EXPECT_FALSE(testutil::Exists(VLKC_SHM_PATH));

  WriteFile(VLKC_SHM_PATH, "short");
  r = testutil::Run({BASE_HELPER, "as-user", "65534", "shm-read"});
  EXPECT_EQ(r.out, "null\nlevel=6\n");
  // The short file is neither extended nor rewritten by the unprivileged run.
  EXPECT_EQ(ReadFile(VLKC_SHM_PATH), "short");

  std::string content(10428, '\0');
  // A full-size file with level 3 and a peer address is one the unprivileged helper can map and
  // read.
  memcpy(&content[4], "\3\0\0\0", 4);
  memcpy(&content[8020], "192.0.2.1", 10);
  WriteFile(VLKC_SHM_PATH, content);
  chmod(VLKC_SHM_PATH, 0755);
  r = testutil::Run({BASE_HELPER, "as-user", "65534", "shm-read"});
  EXPECT_EQ(r.out, "peer=192.0.2.1\nlevel=3\n");
  // Read-only there: a write attempt is refused rather than reaching the file.
  r = testutil::Run({BASE_HELPER, "as-user", "65534", "shm-write-public", "x"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(ReadFile(VLKC_SHM_PATH), content);
  EXPECT_EQ(vlkc_create_shm(), 0);  // root, existing file: kept
}

// Syncing a null pointer returns 0.
TEST_F(ShmTest, SyncOfNullDoesNothing) { EXPECT_EQ(vlkc_sync_shm(nullptr), 0); }

TEST_F(ShmTest, DeleteUnlinksAndTheNextUseMapsAnew) {
  vlkc_shm_t* first = vlkc_get_shm();
  ASSERT_NE(first, nullptr);
  first->log_level = 7;
  vlkc_delete_shm();
  EXPECT_FALSE(testutil::Exists(VLKC_SHM_PATH));
  EXPECT_EQ(first->log_level, 7);  // the old mapping stays usable
  vlkc_shm_t* second = vlkc_get_shm();
  ASSERT_NE(second, nullptr);
  // The second mapping is at a different address over a new zero-filled file.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->log_level, 0);
}

}  // namespace
