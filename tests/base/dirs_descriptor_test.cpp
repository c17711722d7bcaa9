// The directory removal's descriptors while it walks: a child started by another thread during the
// walk must inherit none of them, so each is close-on-exec from the moment it exists. The
// program's own fdopendir is wrapped here (the real call still runs) to look at each descriptor
// the walk hands to a directory stream before the stream takes it over.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "file_util.h"
#include "test_util.h"

namespace {

std::atomic<int> handed_over{0};
std::atomic<int> inheritable{0};

}  // namespace

extern "C" DIR* fdopendir(int fd) {
  using Fn = DIR* (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopendir"));
  const int flags = fcntl(fd, F_GETFD);
  ++handed_over;
  if (flags < 0 || (flags & FD_CLOEXEC) == 0) ++inheritable;
  return real(fd);
}

namespace {

TEST(DirsDescriptors, RemovalWalkHoldsNoInheritableDescriptor) {
  const std::string top = "/tmp/walked";
  std::filesystem::create_directories(top + "/a/b/c");
  std::filesystem::create_directories(top + "/d");
  testutil::WriteFile(top + "/a/file", "x");
  testutil::WriteFile(top + "/a/b/c/file", "x");
  ASSERT_EQ(file_rm_dir(top.c_str()), 0);
  EXPECT_FALSE(testutil::Exists(top));
  EXPECT_EQ(handed_over.load(), 5);
  EXPECT_EQ(inheritable.load(), 0);
}

}  // namespace
