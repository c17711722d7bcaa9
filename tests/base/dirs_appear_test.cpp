// An entry that appears at a directory's path after file_create_one_dir has found nothing there
// and before its mkdir, as when another start sets up the same directories at that moment. The
// program is linked with mkdir wrapped, so a case can put its entry there at exactly that point.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "file_util.h"
#include "test_util.h"

using testutil::ModeOf;
using testutil::ReadFile;

extern "C" int __real_mkdir(const char* path, mode_t mode);

namespace {

// Run once, by the next mkdir, just before it.
std::function<void(const char*)> g_before_mkdir;

}  // namespace

extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
  if (g_before_mkdir) {
    const auto before = std::move(g_before_mkdir);
    g_before_mkdir = nullptr;
    before(path);
  }
  return __real_mkdir(path, mode);
}

namespace {

constexpr const char kPath[] = "/tmp/.velkarin";

void Sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

TEST(DirectoryAppearsBeforeMkdir, OnlyADirectoryOfOursIsTaken) {
  const std::string created = "Failed to create structure: /tmp/.velkarin [17]\n";
  const struct {
    const char* appears;  // shell command run just before the mkdir
    int result;
    const char* message;
  } cases[] = {
      // Made by the other start, which has not set its mode yet.
      {"mkdir -m 0700 /tmp/.velkarin", 0, ""},
      {"mkdir -m 0750 /tmp/.velkarin", 0, ""},
      {"mkdir -m 0750 /tmp/.velkarin && chown 65534 /tmp/.velkarin", -1, created.c_str()},
      {"echo data > /tmp/.velkarin", -1, created.c_str()},
      {"ln -s /tmp/outside /tmp/.velkarin", -1, created.c_str()},
  };
  for (const auto& c : cases) {
    Sh("rm -rf /tmp/.velkarin /tmp/outside && mkdir -m 0755 /tmp/outside && "
       "echo keep > /tmp/outside/file");
    std::string appeared;
    g_before_mkdir = [&](const char* path) {
      appeared = path;
      Sh(c.appears);
    };
    ::testing::internal::CaptureStderr();
    const int result = file_create_one_dir(kPath, 0750);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.appears;
    EXPECT_EQ(appeared, kPath) << c.appears;
    EXPECT_EQ(result, c.result) << c.appears;
    if (c.result == 0) {
      EXPECT_EQ(ModeOf(kPath), S_IFDIR | 0750u) << c.appears;
    }
    // A link's target is left as it was.
    EXPECT_EQ(ModeOf("/tmp/outside"), S_IFDIR | 0755u) << c.appears;
    EXPECT_EQ(ReadFile("/tmp/outside/file"), "keep\n") << c.appears;
  }
}

}  // namespace
