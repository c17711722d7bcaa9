// An entry that appears or goes at a directory's path after file_create_one_dir has looked there
// and before it puts its fresh directory in place, as when another start or another user acts at
// that moment. The program is linked with renameat2 wrapped, so a case can act at exactly that
// point.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "file_util.h"
#include "test_util.h"

using testutil::Exists;
using testutil::ModeOf;
using testutil::ReadFile;

extern "C" int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned int flags);

namespace {

// Run once, by the next renameat2, just before it.
std::function<void()> g_before_rename;

}  // namespace

extern "C" int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned int flags) {
  if (g_before_rename) {
    const auto before = std::move(g_before_rename);
    g_before_rename = nullptr;
    before();
  }
  return __real_renameat2(from_dir, from, to_dir, to, flags);
}

namespace {

constexpr const char kPath[] = "/tmp/.velkarin";

void Sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

int EntriesBeside() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind(".velkarin.", 0) == 0) ++n;
  return n;
}

TEST(EntryChangesBeforeRename, EndsWithADirectoryOfOursAndKeepsOnlyAnotherStartsContents) {
  const struct {
    const char* before;   // what is at the path when file_create_one_dir looks
    const char* changes;  // shell command run just before the rename
    bool kept;            // the directory another start made stays, with what it holds
  } cases[] = {
      // Made by another start, which has not set its mode yet and already uses it.
      {.before = "", .changes = "mkdir -m 0700 /tmp/.velkarin && echo s > /tmp/.velkarin/mine",
       .kept = true},
      {.before = "", .changes = "mkdir -m 0750 /tmp/.velkarin && echo s > /tmp/.velkarin/mine",
       .kept = true},
      // Made by another user, or some other entry: swapped out.
      {.before = "", .changes = "mkdir -m 0777 /tmp/.velkarin && chown 65534 /tmp/.velkarin",
       .kept = false},
      {.before = "", .changes = "echo data > /tmp/.velkarin", .kept = false},
      {.before = "", .changes = "ln -s /tmp/outside /tmp/.velkarin", .kept = false},
      // Another user's directory that its owner removes, or replaces with another.
      {.before = "mkdir -m 0777 /tmp/.velkarin && chown 65534 /tmp/.velkarin",
       .changes = "rmdir /tmp/.velkarin", .kept = false},
      {.before = "mkdir -m 0777 /tmp/.velkarin && chown 65534 /tmp/.velkarin",
       .changes = "mv /tmp/.velkarin /tmp/.velkarin-moved && mkdir -m 0777 /tmp/.velkarin && "
                  "chown 65534 /tmp/.velkarin && rmdir /tmp/.velkarin-moved", .kept = false},
  };
  for (const auto& c : cases) {
    Sh("rm -rf /tmp/.velkarin /tmp/.velkarin.* /tmp/outside && mkdir -m 0755 /tmp/outside && "
       "echo keep > /tmp/outside/file");
    if (*c.before != '\0') Sh(c.before);
    bool ran = false;
    g_before_rename = [&] {
      ran = true;
      Sh(c.changes);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(file_create_one_dir(kPath, 0750), 0) << c.changes;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.changes;
    EXPECT_TRUE(ran) << c.changes;
    struct stat st = {};
    ASSERT_EQ(lstat(kPath, &st), 0) << c.changes;
    EXPECT_EQ(st.st_mode, S_IFDIR | 0750u) << c.changes;
    EXPECT_EQ(st.st_uid, 0u) << c.changes;
    EXPECT_EQ(Exists(std::string(kPath) + "/mine"), c.kept) << c.changes;
    EXPECT_EQ(EntriesBeside(), 0) << c.changes;  // no fresh or displaced entry left
    // A link's target is left as it was.
    EXPECT_EQ(ModeOf("/tmp/outside"), S_IFDIR | 0755u) << c.changes;
    EXPECT_EQ(ReadFile("/tmp/outside/file"), "keep\n") << c.changes;
  }
}

}  // namespace
