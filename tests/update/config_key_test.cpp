// The configuration-value key is put together at run time and stored whole in no built
// program: a look through the program images, as an attacker with `strings` would take, must
// not find it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "settings.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string BinaryDir() {
  const char* dir = std::getenv("VLK_BINARY_DIR");
  return dir == nullptr ? std::string() : dir;
}

// The value of the build setting, as CMake was given it.
std::string ConfiguredKey() {
  return ReadFile(BinaryDir() + "/tests/update/config_value_key.txt");
}

TEST(ConfigValueKey, AssembledKeyIsTheConfiguredOne) {
  char key[settings::config_value_key_size + 1];
  settings::config_value_key(key);
  const std::string configured = ConfiguredKey();
  EXPECT_EQ(configured.size(), 38u);
  EXPECT_EQ(std::string(key), configured);
  EXPECT_EQ(configured.size(), settings::config_value_key_size);
}

TEST(ConfigValueKey, NoProgramHoldsTheKeyWhole) {
  const std::string key = ConfiguredKey();
  ASSERT_FALSE(key.empty());
  const std::string dir = BinaryDir();
  for (const std::string& path :
       {dir + "/update/update", dir + "/update/libupdate_lib.a",
        dir + "/tests/update/e2e/enc_value", std::string("/proc/self/exe")}) {
    const std::string image = ReadFile(path);
    EXPECT_GT(image.size(), 0u) << path;
    EXPECT_EQ(image.find(key), std::string::npos) << path;
  }
}

}  // namespace
