/*
 * Tests the two ISDB components (the map and the apps list) in three layers: the version readers
 * that parse the head of a file, the installers that inflate a staged gzip file through a
 * temporary file into the installed path, and the components built by NewComponent that take
 * received data, install it, log and report a version. Each test writes its input through the
 * fixture's Staged and then checks the return value, the installed file, whether the temporary
 * file remains and that the input is unchanged. Gzip and Payload build the inputs, and kMap and
 * kApps pair each installed path with its temporary path.
 */
#include "component/isdb.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "component/error.h"
#include "component/factory.h"
#include "component/work_dir.h"
#include "isdb_file.h"
#include "support/address_space.h"
#include "support/component_staging.h"
#include "support/log_file.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::WriteFile;

// gzip-compresses data with zlib (a whole gzip member: header, deflate data, trailer).
std::string Gzip(const std::string& data) {
  // Value-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocator.
  z_stream zs{};
  // Adding 16 to the 15-bit window asks zlib for a gzip header and trailer instead of a zlib
  // wrapper; memLevel 8 is zlib's default.
  EXPECT_EQ(Z_OK, deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                               Z_DEFAULT_STRATEGY));
  // deflateBound is an upper bound for compressing the whole input in one call; the 32 spare bytes
  // leave extra room so the single Z_FINISH call below can finish.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  // With the whole input and enough output space, one Z_FINISH call must reach Z_STREAM_END; any
  // other result means the buffer was too small.
  EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
  // Trims the oversized buffer to the bytes deflate actually wrote.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A payload that compresses but is not trivially repetitive.
std::string Payload(const std::string& head, size_t size) {
  std::string data = head;
  // A fixed-seed linear congruential generator, so each run builds the same bytes from the same
  // head.
  uint32_t x = 12345;
  while (data.size() < size) {
    x = x * 1103515245u + 12345u;
    // Bits 16 and up, taken modulo 7, pick one of the letters 'a' to 'g': few symbols compress
    // well, yet the sequence does not repeat trivially.
    data += static_cast<char>('a' + (x >> 16) % 7);
  }
  return data;
}

using Files = test_support::InstalledFile;
// Each pair holds the installed path and the temporary path that the installer writes before the
// file reaches the installed path.
const Files kMap{"/opt/velkarin/isdb_map.dat", "/opt/velkarin/isdb_map_temp"};
const Files kApps{"/opt/velkarin/isdb_app.txt", "/opt/velkarin/isdb_app_temp"};
const std::string kPrevious = "previous installed file";

class IsdbTest : public test_support::StagingTest {
 protected:
  // The fixture is given its directory, the staged file's name, both file pairs and the content
  // the tests expect an untouched installed file to hold.
  IsdbTest() : StagingTest("/tmp/isdb-test", "staged.gz", {kMap, kApps}, kPrevious) {}
};

TEST_F(IsdbTest, VersionVariants) {
  enum Reader { kMapReader, kAppReader };
  // The table reads as follows. The map reader takes two five-byte fields from the first ten
  // bytes, each parsed as a leading signed number that ends at any other character: " -001+0002"
  // gives -1 and 2, and "1\0" "999" gives 1. The apps reader needs "VERSION=" at the very start of
  // the first line; its major is the number at the start of the value, and its minor is read after
  // a '.', so "VERSION=7 (VERSION=8.9)" gives 7 and 9.
  const struct {
    const char* name;
    Reader reader;
    std::string content;
    bool ok;
    int major, minor;
  } cases[] = {
      {.name = "map fields and data", .reader = kMapReader, .content = "0000100008map data",
       .ok = true, .major = 1, .minor = 8},
      {.name = "map exactly ten bytes", .reader = kMapReader, .content = "1234567890", .ok = true,
       .major = 12345, .minor = 67890},
      {.name = "map letters in major", .reader = kMapReader, .content = "abcde00008", .ok = true,
       .major = 0, .minor = 8},
      {.name = "map letters in both", .reader = kMapReader, .content = "abcdefghij", .ok = true,
       .major = 0, .minor = 0},
      {.name = "map signs and blanks", .reader = kMapReader, .content = " -001+0002", .ok = true,
       .major = -1, .minor = 2},
      {.name = "map field ends at a NUL", .reader = kMapReader,
       .content = std::string("1\0" "9992\0" "999", 10), .ok = true, .major = 1, .minor = 2},
      {.name = "map minor short", .reader = kMapReader, .content = "000010000", .ok = false,
       .major = 1, .minor = 0},
      {.name = "map too short", .reader = kMapReader, .content = "0001", .ok = false, .major = 0,
       .minor = 0},
      {.name = "map empty", .reader = kMapReader, .content = "", .ok = false, .major = 0,
       .minor = 0},
      {.name = "apps major and minor", .reader = kAppReader,
       .content = "VERSION=2.14\nrest of the list", .ok = true, .major = 2, .minor = 14},
      {.name = "apps major alone", .reader = kAppReader, .content = "VERSION=2\n", .ok = true,
       .major = 2, .minor = 0},
      {.name = "apps CR before the LF", .reader = kAppReader, .content = "VERSION=2.14\r\nrest",
       .ok = true, .major = 2, .minor = 14},
      {.name = "apps no LF at all", .reader = kAppReader, .content = "VERSION=2.14", .ok = true,
       .major = 2, .minor = 14},
      {.name = "apps empty value", .reader = kAppReader, .content = "VERSION=\n", .ok = true,
       .major = 0, .minor = 0},
      {.name = "apps letters", .reader = kAppReader, .content = "VERSION=a.b", .ok = true,
       .major = 0, .minor = 0},
      {.name = "apps letters after the minor", .reader = kAppReader, .content = "VERSION=3.x5",
       .ok = true, .major = 3, .minor = 0},
      {.name = "apps = in the value", .reader = kAppReader, .content = "VERSION=1=2.3", .ok = true,
       .major = 1, .minor = 3},
      {.name = "apps signed", .reader = kAppReader, .content = "VERSION=-4.+5", .ok = true,
       .major = -4, .minor = 5},
      {.name = "apps version later in the line", .reader = kAppReader,
       .content = "VERSION=7 (VERSION=8.9)", .ok = true, .major = 7, .minor = 9},
      {.name = "apps lower-case key", .reader = kAppReader, .content = "version=2.14", .ok = false,
       .major = 0, .minor = 0},
      {.name = "apps blank before =", .reader = kAppReader, .content = "VERSION =2.14",
       .ok = false, .major = 0, .minor = 0},
      {.name = "apps blank before the key", .reader = kAppReader, .content = " VERSION=2.14",
       .ok = false, .major = 0, .minor = 0},
      {.name = "apps no =", .reader = kAppReader, .content = "VERSION 2.14", .ok = false,
       .major = 0, .minor = 0},
      {.name = "apps version on the second line", .reader = kAppReader,
       .content = "# list\nVERSION=2.14", .ok = false, .major = 0, .minor = 0},
      {.name = "apps empty first line", .reader = kAppReader, .content = "\nVERSION=2.14",
       .ok = false, .major = 0, .minor = 0},
      {.name = "apps empty file", .reader = kAppReader, .content = "", .ok = false, .major = 0,
       .minor = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Staged(c.content);
    base::isdb::Metadata md;
    // Both fields start at 77, so the table shows that each reader overwrites them in every case,
    // including a failure: the nine-byte map leaves major 1 and minor 0.
    md.major = md.minor = 77;
    const bool ok = c.reader == kMapReader ? base::isdb::GetMapMetadata(md, path)
                                           : base::isdb::GetAppMetadata(md, path);
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.major, md.major);
    EXPECT_EQ(c.minor, md.minor);

    // The component's version is the record only when it was read whole.
    const ComponentVersion v =
        c.reader == kMapReader ? ISDBMap::Version(path) : ISDBApps::Version(path);
    // The expected value takes the same cast as the reader's int, so -1 from " -001+0002" is
    // compared as 4294967295, not as zero; a failed read gives zeros.
    EXPECT_EQ(c.ok ? static_cast<uint32_t>(c.major) : 0u, v.major);
    EXPECT_EQ(c.ok ? static_cast<uint32_t>(c.minor) : 0u, v.minor);
    EXPECT_EQ(0u, v.build);
  }
  base::isdb::Metadata md;
  // A file that cannot be opened makes both readers fail.
  EXPECT_FALSE(base::isdb::GetMapMetadata(md, (dir_ / "absent").string()));
  EXPECT_FALSE(base::isdb::GetAppMetadata(md, (dir_ / "absent").string()));
  md.major = 2;
  md.minor = 14;
  // Version pads the minor to five digits: major 2 and minor 14 give "2.00014".
  EXPECT_EQ("2.00014", md.Version());
}

TEST_F(IsdbTest, InstallVariants) {
  const std::string map = Payload("0000300021", 50000);
  const std::string gz = Gzip(map);
  std::string corrupt = gz;
  // XOR with 0x5a changes bytes 40 to 59, which lie past the ten-byte gzip header, inside the
  // deflate data; inflating them or checking the CRC must then fail.
  for (size_t i = 40; i < 60; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  const std::string second = "second member";
  const struct {
    const char* name;
    std::string staged;
    bool installs;
    std::string installed;  // the installed file afterwards, when it installs
    // The table expects a failed inflation to leave its temporary file, while a success leaves
    // none.
    bool temp_left;         // a temporary file stays behind after a failure
  } cases[] = {
      {.name = "gzip", .staged = gz, .installs = true, .installed = map, .temp_left = false},
      {.name = "two gzip members", .staged = gz + Gzip(second), .installs = true,
       .installed = map + second, .temp_left = false},
      {.name = "gzip of nothing", .staged = Gzip(""), .installs = true, .installed = "",
       .temp_left = false},
      {.name = "not gzip", .staged = "0000100002 plain", .installs = true,
       .installed = "0000100002 plain", .temp_left = false},
      {.name = "corrupt data", .staged = corrupt, .installs = false, .installed = "",
       .temp_left = true},
      {.name = "trailer cut off", .staged = gz.substr(0, gz.size() - 8), .installs = false,
       .installed = "", .temp_left = true},
      {.name = "trailer cut short", .staged = gz.substr(0, gz.size() - 3), .installs = false,
       .installed = "", .temp_left = true},
      {.name = "cut in the middle", .staged = gz.substr(0, gz.size() / 2), .installs = false,
       .installed = "", .temp_left = true},
      {.name = "header alone", .staged = gz.substr(0, 10), .installs = false, .installed = "",
       .temp_left = true},
      {.name = "empty", .staged = "", .installs = false, .installed = "", .temp_left = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Staged(c.staged);
    // The same input goes to both installers; neither checks that the content is a map or a list,
    // so "0000100002 plain" installs as either.
    for (const Files* f : {&kMap, &kApps}) {
      WriteFile(f->installed, kPrevious);
      std::error_code ec;
      // A failed case leaves its temporary file behind, so it is removed first; otherwise the
      // check below would see the previous case's file.
      fs::remove(f->temp, ec);
      const bool installed = f == &kMap ? base::isdb::InstallMap(path.c_str())
                                        : base::isdb::InstallApp(path.c_str());
      EXPECT_EQ(c.installs, installed) << f->installed;
      // A failed install must keep the previous file whole.
      EXPECT_EQ(c.installs ? c.installed : kPrevious, ReadFile(f->installed));
      EXPECT_EQ(!c.installs && c.temp_left, fs::exists(f->temp)) << f->temp;
      // The staged input is only read, never changed or moved.
      EXPECT_EQ(c.staged, ReadFile(path));
    }
  }
}

// The test expects a missing staged file to fail only after the temporary file has been created,
// so an empty file remains.
TEST_F(IsdbTest, MissingStagedFileLeavesAnEmptyTemporaryFile) {
  EXPECT_FALSE(base::isdb::InstallMap((dir_ / "absent").c_str()));
  EXPECT_EQ(kPrevious, ReadFile(kMap.installed));
  ASSERT_TRUE(fs::exists(kMap.temp));
  EXPECT_EQ(0u, fs::file_size(kMap.temp));
}

TEST_F(IsdbTest, InflatedSizeIsBounded) {
  // A megabyte of zeros compresses to about a kilobyte.
  const std::string bomb = Gzip(std::string(1 << 20, '\0'));
  const std::string path = Staged(bomb);
  const std::string temp = (dir_ / "bounded_temp").string();
  const std::string target = (dir_ / "bounded.dat").string();
  WriteFile(target, kPrevious);
  // A bound of 512 KiB, below the 1 MiB the data inflates to, makes the install fail, and the
  // partial temporary file is removed.
  EXPECT_FALSE(base::isdb::InstallGzip(path.c_str(), temp.c_str(), target.c_str(), 1 << 19));
  EXPECT_EQ(kPrevious, ReadFile(target));
  EXPECT_FALSE(fs::exists(temp));

  // At the bound exactly it installs.
  EXPECT_TRUE(base::isdb::InstallGzip(path.c_str(), temp.c_str(), target.c_str(), 1 << 20));
  EXPECT_EQ(size_t{1} << 20, fs::file_size(target));
  EXPECT_GE(base::isdb::kMaxInflatedSize, uint64_t{64} << 20);
}

// The version readers read no further than the head of a file: a first line longer than 4096
// bytes is read only that far, so its version must lie within them.
TEST_F(IsdbTest, AppVersionLineIsReadOnlyToItsBound) {
  // In "value ends at the bound", "VERSION=" (8 bytes) plus 4084 blanks plus "2.14" fills exactly
  // 4096 bytes, so the '5' after it is never read and the result is 2.14, not 2.145. In "value
  // past the bound", 8 plus 4088 blanks reach 4096 bytes, so the value read is all blanks and
  // gives 0.0 while still succeeding. With 4096 'V's, no '=' is read and the read fails.
  constexpr size_t kLine = 4096;  // the bound as a file's writer meets it
  const struct {
    const char* name;
    std::string content;
    bool ok;
    int major, minor;
  } cases[] = {
      {"version, then a line past the bound", "VERSION=2.14" + std::string(kLine, ' '), true, 2,
       14},
      {"value ends at the bound", "VERSION=" + std::string(kLine - 12, ' ') + "2.14" + "5\n",
       true, 2, 14},
      {"value past the bound", "VERSION=" + std::string(kLine - 8, ' ') + "2.14\n", true, 0, 0},
      {"= past the bound", std::string(kLine, 'V') + "=2.14\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::isdb::Metadata md;
    EXPECT_EQ(c.ok, base::isdb::GetAppMetadata(md, Staged(c.content)));
    EXPECT_EQ(c.major, md.major);
    EXPECT_EQ(c.minor, md.minor);
  }
}

// Files far larger than the memory the child may take: the version readers read their heads
// and the installers inflate through one buffer, whatever the size.
TEST_F(IsdbTest, FilesOfAnySizeAreReadInFixedMemory) {
  // Each test file is 128 MiB while the child gets 32 MiB of headroom, so the readers and
  // installers can succeed only by streaming.
  constexpr size_t kSize = 128u << 20;
  constexpr size_t kHeadroom = 32u << 20;
  const std::string block(64 * 1024, ' ');
  const auto write = [&](const std::string& name, const std::string& head, bool compressed) {
    const std::string path = (dir_ / name).string();
    // Mode "wbT" writes plain bytes through the gzip API, and "wb1" compresses at the fastest
    // level; both write the same head followed by 128 MiB of blanks.
    gzFile out = gzopen(path.c_str(), compressed ? "wb1" : "wbT");
    EXPECT_NE(nullptr, out);
    if (out == nullptr) return path;
    bool written = gzwrite(out, head.data(), static_cast<unsigned>(head.size())) > 0;
    for (size_t done = 0; written && done < kSize; done += block.size()) {
      written = gzwrite(out, block.data(), static_cast<unsigned>(block.size())) > 0;
    }
    EXPECT_EQ(Z_OK, gzclose(out));
    EXPECT_TRUE(written) << path;
    return path;
  };
  // One line of 128 MiB, plain and compressed, and a map of as many bytes.
  const std::string line = write("line", "VERSION=2.14", false);
  const std::string map = write("map", "0000300004", false);
  const std::string line_gz = write("line.gz", "VERSION=2.14", true);
  const std::string map_gz = write("map.gz", "0000300004", true);

  // Each step returns its own code from 1 to 6, so a failing step shows in the reported exit
  // string.
  const std::string ended = test_support::RunWithinAddressSpace(kHeadroom, [&] {
    base::isdb::Metadata md;
    if (!base::isdb::GetAppMetadata(md, line) || md.major != 2 || md.minor != 14) return 1;
    if (!base::isdb::GetMapMetadata(md, map) || md.major != 3 || md.minor != 4) return 2;
    if (!base::isdb::InstallApp(line_gz.c_str())) return 3;
    if (!base::isdb::InstallMap(map_gz.c_str())) return 4;
    // Both calls use an empty path, and the values checked are those of the files just installed,
    // so an empty path reads the installed file.
    if (!base::isdb::GetAppMetadata(md, "") || md.major != 2 || md.minor != 14) return 5;
    if (!base::isdb::GetMapMetadata(md, "") || md.major != 3 || md.minor != 4) return 6;
    return 0;
  });
  EXPECT_EQ("exit 0", ended);
  // The installed apps file and the plain file hold the same bytes, so their sizes must be equal.
  EXPECT_EQ(fs::file_size(line), fs::file_size(kApps.installed));
  EXPECT_EQ(fs::file_size(map), fs::file_size(kMap.installed));
  EXPECT_FALSE(fs::exists(kApps.temp));
  EXPECT_FALSE(fs::exists(kMap.temp));
}

TEST_F(IsdbTest, FailedWriteInstallsNothing) {
  const std::string path = Staged(Gzip(Payload("0000900009", 100000)));
  {
    // Within this scope, writing past 16 KiB fails; the inflated payload of 100000 bytes crosses
    // that limit partway.
    test_support::FileSizeLimit limit(16384);
    EXPECT_FALSE(base::isdb::InstallMap(path.c_str()));
  }
  EXPECT_EQ(kPrevious, ReadFile(kMap.installed));
  EXPECT_FALSE(fs::exists(kMap.temp));
}

TEST_F(IsdbTest, ComponentsInstallAndReadTheirVersionsBack) {
  const struct {
    const char* id;
    const char* name;
    const Files* files;
    std::string data;
    const char* log_line;
    // The ZRV string is a five-digit major, a dot, a five-digit minor and then the fixed
    // "-9999999999".
    const char* zrv;
  } cases[] = {
      {"07002000VVDB00407", "Internet Service Database", &kMap, Payload("0000200014", 30000),
       "New ISDB map version: 2.14", "00002.00014-9999999999"},
      {"07002000VVDB00307", "Internet Service Database Apps", &kApps,
       "VERSION=5.6\r\n" + Payload("", 30000), "New ISDB apps version: 5.6",
       "00005.00006-9999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto comp = NewComponent(c.id);
    ASSERT_TRUE(comp);
    EXPECT_EQ(c.name, comp->GetName());
    // The previous file has no readable version.
    EXPECT_EQ("00000.00000-9999999999", comp->GetZRVVersion(""));

    std::error_code ec;
    // Data received first is replaced by data received later: the installed file must hold only
    // the second payload.
    comp->AddData(test_support::Received("not this one"), ec);
    ASSERT_FALSE(ec);
    comp->AddData(test_support::Received(Gzip(c.data)), ec);
    ASSERT_FALSE(ec) << ec.message();
    const fs::path work = WorkDirRoot() / c.id;
    // Received data is staged under the work directory named after the component id, and a
    // successful install removes that directory.
    ASSERT_TRUE(fs::exists(work));

    test_support::LogFile log("/tmp/component-test.log");
    comp->Install(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(c.data, ReadFile(c.files->installed));
    EXPECT_FALSE(fs::exists(c.files->temp));
    EXPECT_FALSE(fs::exists(work));
    // Exactly one matching line at INFO level from isdb is expected; the version in it is read
    // back from the installed file.
    const auto lines = log.Matching(c.log_line);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("INFO"));
    EXPECT_NE(std::string::npos, lines[0].find("isdb"));
    EXPECT_EQ(c.zrv, comp->GetZRVVersion(""));
  }
}

TEST_F(IsdbTest, FailedComponentInstallKeepsEverything) {
  for (const char* id : {"07002000VVDB00407", "07002000VVDB00307"}) {
    SCOPED_TRACE(id);
    auto comp = NewComponent(id);
    ASSERT_TRUE(comp);
    const std::string gz = Gzip(Payload("0000100001", 20000));
    const std::string cut = gz.substr(0, gz.size() - 8);
    std::error_code ec;
    // The gzip data with its 8-byte trailer cut off is received, and the install then fails.
    comp->AddData(test_support::Received(cut), ec);
    ASSERT_FALSE(ec);
    test_support::LogFile log("/tmp/component-test.log");
    comp->Install(ec);
    // A failed install reports error code 2 in the component category and writes no log line.
    EXPECT_EQ(std::error_code(2, error::component_category()), ec);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(kPrevious, ReadFile(std::string(id) == "07002000VVDB00407" ? kMap.installed
                                                                           : kApps.installed));
    // The staged copy stays under the work directory, with the installed file's base name, so a
    // later attempt still has the data.
    const fs::path staged = WorkDirRoot() / id /
                            (std::string(id) == "07002000VVDB00407" ? "isdb_map.dat"
                                                                    : "isdb_app.txt");
    EXPECT_EQ(cut, ReadFile(staged));
  }
}

TEST_F(IsdbTest, WorkDirectoryThatStaysIsOnlyAWarning) {
  std::vector<std::string> warnings;
  ASSERT_NO_FATAL_FAILURE(
      test_support::InstallWithBusyWorkDir<ISDBMap>(Gzip("0000400005"), "New ISDB map version: 4.5", warnings));
  EXPECT_EQ("0000400005", ReadFile(kMap.installed));
  EXPECT_EQ(1u, warnings.size());
}

}  // namespace
}  // namespace update::component
