/*
 * Thin wrappers over the standard library and POSIX that let tests find the source and build
 * trees, read and write whole files, make and remove scratch files and folders, and run shell
 * commands. Each helper signals failure through an empty, zero or -1 result instead of throwing,
 * so a test checks the return value itself.
 */
#include "support/files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "c_ptr.h"

namespace test_support {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable falls back to ".", so paths built on it are relative to the working
  // directory.
  return value != nullptr ? value : ".";
}

}  // namespace

std::string SourceDir() { return Env("VLK_SOURCE_DIR"); }
std::string BinaryDir() { return Env("VLK_BINARY_DIR"); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

std::filesystem::path Received(const std::string& data) {
  static const char kDir[] = "/tmp/vlk-received";
  std::error_code ignored;
  // Errors are ignored here: if the folder is still missing, mkstemp below fails and the empty
  // path is returned.
  std::filesystem::create_directories(kDir, ignored);
  std::string name = std::string(kDir) + "/XXXXXX";
  // mkstemp rewrites the six X's in place and creates the file with mode 0600. The file is closed
  // at once and reopened by WriteFile, whose truncating open keeps that mode.
  const int fd = mkstemp(&name[0]);
  if (fd < 0) return std::filesystem::path();
  close(fd);
  if (!WriteFile(name, data)) return std::filesystem::path();
  return name;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string name = "/tmp/" + prefix + "XXXXXX";
  return mkdtemp(&name[0]) != nullptr ? name : std::string();
}

void RemoveAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty iteration instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal has no exit status, so it reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  if (const base::PipePtr pipe{popen(command.c_str(), "r")}) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace test_support
