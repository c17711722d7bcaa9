// The free-space check before a response's objects are read: needs on one file system added up,
// the first one short named with what it needs and has, a directory that cannot be asked passed
// over; what the signed objects need, counted only for what is written to disk.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "error.h"
#include "exchange/free_space.h"
#include "support/captured_log.h"

namespace {

using update::FileSystemRoom;
using update::SpaceNeed;

// File systems as the test lays them out: directory -> room; any other directory cannot be asked.
std::map<std::string, FileSystemRoom>& Rooms() {
  static std::map<std::string, FileSystemRoom> rooms;
  return rooms;
}

bool FakeProbe(const std::filesystem::path& dir, FileSystemRoom& room) {
  const auto it = Rooms().find(dir.string());
  if (it == Rooms().end()) {
    errno = ENOENT;
    return false;
  }
  room = it->second;
  return true;
}

std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  for (const auto& line : test_support::LoggedLines()) {
    lines.push_back(std::to_string(line.level) + " " + line.message);
  }
  return lines;
}

TEST(FreeSpace, NeedsOnOneFileSystemAreAddedUp) {
  Rooms() = {{"/work", {1, 1000}}, {"/opt", {2, 500}}, {"/same", {1, 1000}}};
  const struct {
    const char* name;
    std::vector<SpaceNeed> needs;
    std::vector<std::string> lines;
  } cases[] = {
      {"each fits its own", {{"/work", 1000}, {"/opt", 500}}, {}},
      {"work area short", {{"/work", 1001}, {"/opt", 500}},
       {"3 Not enough space in /work: 1001 bytes needed, 1000 free"}},
      {"install target short", {{"/work", 10}, {"/opt", 501}},
       {"3 Not enough space in /opt: 501 bytes needed, 500 free"}},
      {"one file system: each fits, both do not", {{"/work", 600}, {"/same", 600}},
       {"3 Not enough space in /work: 1200 bytes needed, 1000 free"}},
      {"one file system: both fit", {{"/work", 500}, {"/same", 500}}, {}},
      {"nothing needed", {{"/work", 0}, {"/opt", 0}}, {}},
      {"a directory that cannot be asked", {{"/gone", 1 << 30}, {"/opt", 501}},
       {"4 Failed to learn the free space in /gone: " + std::string(std::strerror(ENOENT)),
        "3 Not enough space in /opt: 501 bytes needed, 500 free"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    std::error_code ec;
    update::CheckFreeSpace(c.needs, ec, FakeProbe);
    EXPECT_EQ(Lines(), c.lines);
    if (c.lines.empty() || c.lines.back().rfind("3 ", 0) != 0) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      EXPECT_EQ(ec, update::error::Code::not_enough_space);
      EXPECT_STREQ(ec.category().name(), "update");
    }
  }
}

TEST(FreeSpace, ProbeAsksTheDirectorysOwnFileSystem) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  FileSystemRoom room;
  ASSERT_TRUE(update::ProbeRoom(dir, room));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(room.device, static_cast<uint64_t>(st.st_dev));
  errno = 0;
  EXPECT_FALSE(update::ProbeRoom("/nonexistent/free-space-test", room));
  EXPECT_EQ(errno, ENOENT);
}

// Install places as a test lays them out: every ID in the temporary folder, nowhere, or in a
// folder of it not made yet.
std::filesystem::path InTemp(const std::string&) {
  return std::filesystem::temp_directory_path();
}
std::filesystem::path Nowhere(const std::string&) { return {}; }
std::filesystem::path NotMadeYet(const std::string&) {
  return std::filesystem::temp_directory_path() / "free-space-test-not-made" / "below";
}

// The line's "N bytes needed" of the one line the check logged, "" when it logged another.
std::string Needed(const std::filesystem::path& dir) {
  const std::vector<std::string> lines = Lines();
  const std::string head = "3 Not enough space in " + dir.string() + ": ";
  if (lines.size() != 1 || lines[0].rfind(head, 0) != 0) return "";
  return lines[0].substr(head.size(), lines[0].find(' ', head.size()) - head.size());
}

// Objects that no component claims are not written to disk and need no room; a claimed one
// needs its signed length in the work area and again where its component installs it, when it
// installs anywhere; a folder not made yet counts on the file system above it.
TEST(FreeSpace, SignedObjectsNeedRoomForWhatIsWritten) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  update::trust::Entry unclaimed{"12345678ZZZZ00000", std::string(20, '0'), uint64_t{1} << 62, {}};
  update::trust::Entry claimed{"07002000VVDB04000", std::string(20, '0'), uint64_t{1} << 62, {}};
  const std::string once = std::to_string(uint64_t{1} << 62);
  const std::string twice = std::to_string(uint64_t{1} << 63);
  const struct {
    const char* name;
    std::vector<update::trust::Entry> objects;
    update::InstallPlace place;
    std::string needed;  // "" for no line
  } cases[] = {
      {"unclaimed only", {unclaimed}, InTemp, ""},
      // Both on one file system: twice the signed length.
      {"installed beside the work area", {unclaimed, claimed}, InTemp, twice},
      {"installed nowhere past the work area", {unclaimed, claimed}, Nowhere, once},
      {"installed in a folder not made yet", {claimed}, NotMadeYet, twice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    test_support::ClearLog();
    update::CheckRoomForObjects(c.objects, dir, c.place, ec);
    if (c.needed.empty()) {
      EXPECT_FALSE(ec) << test_support::LogText();
      EXPECT_TRUE(Lines().empty()) << test_support::LogText();
    } else {
      EXPECT_EQ(ec, update::error::Code::not_enough_space);
      EXPECT_EQ(Needed(dir), c.needed) << test_support::LogText();
    }
  }
}

}  // namespace
