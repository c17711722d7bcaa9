// Files and folders of a test, and where the source and build trees are.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// The trees the tests run from (VLK_SOURCE_DIR, VLK_BINARY_DIR; "." when unset).
std::string SourceDir();
std::string BinaryDir();

// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& data);
// A fresh file holding data (mode 0600, under "/tmp/vlk-received"), as an exchange hands a
// received object to a component; its path (empty when it cannot be written).
std::filesystem::path Received(const std::string& data);
// Whether path names anything (a dangling link too).
bool Exists(const std::string& path);
// The mode of path itself (not of a link's target); 0 when there is nothing.
mode_t ModeOf(const std::string& path);

// A fresh folder "/tmp/<prefix>XXXXXX"; empty when it cannot be made.
std::string MakeTempDir(const std::string& prefix);
// Removes path and everything below it.
void RemoveAll(const std::string& path);
// The names in the folder dir, sorted; none when it cannot be listed.
std::vector<std::string> NamesIn(const std::string& dir);

// Runs a shell command; its exit status, or -1 when it did not exit.
int Shell(const std::string& command);
// Runs a shell command; what it printed, without the trailing line ends.
std::string ShellOutput(const std::string& command);

}  // namespace test_support
