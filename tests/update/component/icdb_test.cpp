/*
 * Exercises the SaaS application list at two levels: the list file's Verify, GetMetadata and
 * Install on a table of contents, and the ICDB component, which takes received data, keeps it in
 * its work directory and installs it only after a stricter read. Each case first rewrites the
 * installed list to kPrevious, so a refused install shows up as that list left in place. Every
 * install, good or bad, must leave the temporary path absent. The tables show that Install alone
 * keeps the value of a list with trailing bytes, while the component refuses such a list and logs
 * one line saying why.
 */
#include "component/icdb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "component/error.h"
#include "component/factory.h"
#include "component/work_dir.h"
#include "icdb_file.h"
#include "support/component_staging.h"
#include "support/log_file.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::WriteFile;

// The installed list and the temporary path beside it; every test expects the temporary path to be
// gone after an install, whether it succeeded or failed.
const fs::path kInstalled = "/opt/velkarin/icdb";
const fs::path kTemp = "/opt/velkarin/icdb-temp";
// Put in place before each case; its version 1.2 is what GetMetadata reports for an empty path.
const std::string kPrevious = R"({"metaInfo":{"version":"1.2"},"apps":["old"]})";
// kValid is 84 bytes long, which fixes the byte offsets quoted in the component's refusal lines
// further down.
const std::string kValid =
    R"({"metaInfo":{"version":"3.27","releaseDate":"2024-01-02","format":"2"},"apps":[1,2]})";

class IcdbTest : public test_support::StagingTest {
 protected:
  IcdbTest() : StagingTest("/tmp/icdb-test", "icdb", {{kInstalled, kTemp}}, kPrevious) {}
};

// One table of list variants through the three functions of the list file.
TEST_F(IcdbTest, ListVariants) {
  // The length 6 is needed because a string built from the literal alone would stop at the NUL.
  // Verify and GetMetadata accept this and Install copies all of it, while the component refuses
  // it.
  const std::string nul_and_junk = kValid + std::string("\0junk{", 6);
  // Balanced 200000 levels deep: the list file's functions accept and copy it, far beyond the 64
  // levels at which the component's reader refuses a list.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // One row per variant: whether Verify sees exactly one document, what GetMetadata returns and
  // fills in, and whether Install replaces the list and with which bytes.
  const struct {
    const char* name;
    std::string content;
    bool one_document;
    bool metadata;
    // These show how the version string is read: it is split at its first full stop and each side
    // is read as a leading integer. For example, "4.1.9" gives 4 and 1, " -3.x" gives -3 and 0,
    // and "12", which has no full stop, gives 0 and 0. A version given as a number gives zeros
    // even though metadata is found.
    int major, minor, format;
    const char* release;
    bool installs;
    std::string installed;  // what the installed list holds after Install, when it installs
  } cases[] = {
      {.name = "valid", .content = kValid, .one_document = true, .metadata = true, .major = 3,
       .minor = 27, .format = 2, .release = "2024-01-02", .installs = true, .installed = kValid},
      {.name = "white space around", .content = " \t\r\n" + kValid + "\r\n ", .one_document = true,
       .metadata = true, .major = 3, .minor = 27, .format = 2, .release = "2024-01-02",
       .installs = true, .installed = " \t\r\n" + kValid + "\r\n "},
      {.name = "trailing text", .content = kValid + "\ntrailing text", .one_document = false,
       .metadata = false, .major = 0, .minor = 0, .format = 0, .release = "", .installs = true,
       .installed = kValid + "\n"},
      {.name = "second document", .content = kValid + " {}", .one_document = false,
       .metadata = false, .major = 0, .minor = 0, .format = 0, .release = "", .installs = true,
       .installed = kValid + " "},
      {.name = "NUL then junk", .content = nul_and_junk, .one_document = true, .metadata = true,
       .major = 3, .minor = 27, .format = 2, .release = "2024-01-02", .installs = true,
       .installed = nul_and_junk},
      {.name = "byte-order mark", .content = "\xEF\xBB\xBF" + kValid, .one_document = false,
       .metadata = false, .major = 0, .minor = 0, .format = 0, .release = "", .installs = false,
       .installed = ""},
      {.name = "empty object", .content = "{}", .one_document = true, .metadata = false,
       .major = 0, .minor = 0, .format = 0, .release = "", .installs = true, .installed = "{}"},
      {.name = "versions as numbers", .content = R"({"metaInfo":{"version":3.27,"format":2}})",
       .one_document = true, .metadata = true, .major = 0, .minor = 0, .format = 0, .release = "",
       .installs = true, .installed = R"({"metaInfo":{"version":3.27,"format":2}})"},
      {.name = "metaInfo a string", .content = R"({"metaInfo":"3.27"})", .one_document = true,
       .metadata = false, .major = 0, .minor = 0, .format = 0, .release = "", .installs = true,
       .installed = R"({"metaInfo":"3.27"})"},
      {.name = "releaseDate a number",
       .content = R"({"metaInfo":{"version":"5.6","releaseDate":7}})", .one_document = true,
       .metadata = true, .major = 5, .minor = 6, .format = 0, .release = "", .installs = true,
       .installed = R"({"metaInfo":{"version":"5.6","releaseDate":7}})"},
      {.name = "three-part version", .content = R"({"metaInfo":{"version":"4.1.9"}})",
       .one_document = true, .metadata = true, .major = 4, .minor = 1, .format = 0, .release = "",
       .installs = true, .installed = R"({"metaInfo":{"version":"4.1.9"}})"},
      {.name = "version without full stop", .content = R"({"metaInfo":{"version":"12"}})",
       .one_document = true, .metadata = true, .major = 0, .minor = 0, .format = 0, .release = "",
       .installs = true, .installed = R"({"metaInfo":{"version":"12"}})"},
      {.name = "signed and padded version",
       .content = R"({"metaInfo":{"version":" -3.x","format":" 07z"}})", .one_document = true,
       .metadata = true, .major = -3, .minor = 0, .format = 7, .release = "", .installs = true,
       .installed = R"({"metaInfo":{"version":" -3.x","format":" 07z"}})"},
      {.name = "first metaInfo counts",
       .content = R"({"metaInfo":{"version":"1.1"},"metaInfo":{"version":"2.2"}})",
       .one_document = true, .metadata = true, .major = 1, .minor = 1, .format = 0, .release = "",
       .installs = true,
       .installed = R"({"metaInfo":{"version":"1.1"},"metaInfo":{"version":"2.2"}})"},
      {.name = "names are case-sensitive", .content = R"({"MetaInfo":{"version":"1.1"}})",
       .one_document = true, .metadata = false, .major = 0, .minor = 0, .format = 0, .release = "",
       .installs = true, .installed = R"({"MetaInfo":{"version":"1.1"}})"},
      {.name = "root array", .content = "[1,2]", .one_document = true, .metadata = false,
       .major = 0, .minor = 0, .format = 0, .release = "", .installs = true, .installed = "[1,2]"},
      {.name = "root string", .content = "\"text\"", .one_document = true, .metadata = false,
       .major = 0, .minor = 0, .format = 0, .release = "", .installs = true,
       .installed = "\"text\""},
      {.name = "root number", .content = "5", .one_document = true, .metadata = false, .major = 0,
       .minor = 0, .format = 0, .release = "", .installs = true, .installed = "5"},
      {.name = "bytes that are not UTF-8", .content = "{\"a\":\"\xff\xfe\"}", .one_document = true,
       .metadata = false, .major = 0, .minor = 0, .format = 0, .release = "", .installs = true,
       .installed = "{\"a\":\"\xff\xfe\"}"},
      {.name = "truncated object", .content = R"({"metaInfo":{"version":"3.27")",
       .one_document = false, .metadata = false, .major = 0, .minor = 0, .format = 0,
       .release = "", .installs = false, .installed = ""},
      {.name = "trailing comma", .content = R"({"a":1,})", .one_document = false,
       .metadata = false, .major = 0, .minor = 0, .format = 0, .release = "", .installs = false,
       .installed = ""},
      {.name = "comment", .content = "{} // note", .one_document = false, .metadata = false,
       .major = 0, .minor = 0, .format = 0, .release = "", .installs = true, .installed = "{} "},
      {.name = "empty file", .content = "", .one_document = false, .metadata = false, .major = 0,
       .minor = 0, .format = 0, .release = "", .installs = false, .installed = ""},
      {.name = "deep nesting", .content = deep, .one_document = true, .metadata = false,
       .major = 0, .minor = 0, .format = 0, .release = "", .installs = true, .installed = deep},
      {.name = "deep nesting left open", .content = std::string(200000, '['),
       .one_document = false, .metadata = false, .major = 0, .minor = 0, .format = 0,
       .release = "", .installs = false, .installed = ""},
      {.name = "white space only", .content = " \n", .one_document = false, .metadata = false,
       .major = 0, .minor = 0, .format = 0, .release = "", .installs = false, .installed = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This is rewritten every case, so a refusal is judged against kPrevious and not against what
    // an earlier row installed.
    WriteFile(kInstalled, kPrevious);
    const std::string staged = Staged(c.content);

    EXPECT_EQ(c.one_document, base::icdb::Verify(staged.c_str()));

    base::icdb::Metadata md;
    // md is preset to values no row expects. Because every row without metadata expects zeros and
    // an empty date, this proves GetMetadata resets md on failure instead of leaving it as it was.
    md.major = md.minor = md.format = 99;
    md.release_date = "stale";
    EXPECT_EQ(c.metadata, base::icdb::GetMetadata(md, staged));
    EXPECT_EQ(c.major, md.major);
    EXPECT_EQ(c.minor, md.minor);
    EXPECT_EQ(c.format, md.format);
    EXPECT_EQ(c.release, md.release_date);

    // When text follows the value, Install keeps the value and the white space right after it and
    // drops the rest. For example, kValid + "\ntrailing text" installs as kValid + "\n". A
    // byte-order mark, a truncated value or an empty file installs nothing.
    EXPECT_EQ(c.installs, base::icdb::Install(staged.c_str()));
    EXPECT_EQ(c.installs ? c.installed : kPrevious, ReadFile(kInstalled));
    EXPECT_FALSE(fs::exists(kTemp));
    // None of the three functions changes the staged file.
    EXPECT_EQ(c.content, ReadFile(staged));
  }
}

TEST_F(IcdbTest, MetadataOfMissingFilesAndTheInstalledList) {
  base::icdb::Metadata md;
  // An empty path reads the installed list, kPrevious, so the version is 1.2.
  EXPECT_TRUE(base::icdb::GetMetadata(md, ""));
  EXPECT_EQ(1, md.major);
  EXPECT_EQ(2, md.minor);
  // A missing file fails and resets major to 0, although the call above had set it to 1.
  EXPECT_FALSE(base::icdb::GetMetadata(md, (dir_ / "absent").string()));
  EXPECT_EQ(0, md.major);
  EXPECT_FALSE(base::icdb::Verify((dir_ / "absent").c_str()));
  EXPECT_FALSE(base::icdb::Install((dir_ / "absent").c_str()));
  EXPECT_FALSE(fs::exists(kTemp));
  EXPECT_EQ(kPrevious, ReadFile(kInstalled));

  md.major = 3;
  md.minor = 27;
  // Minor is zero-padded to five digits: 27 prints as 00027.
  EXPECT_EQ("3.00027", md.Version());
  md.major = -1;
  md.minor = 123456;
  // A major of -1 prints as 4294967295, so major is printed as an unsigned 32-bit value. A minor
  // wider than five digits is printed whole, not cut.
  EXPECT_EQ("4294967295.123456", md.Version());
}

// The padded list is well over the 8192 bytes given to FileSizeLimit, so inside that scope the
// write is expected to fail partway. Install must then return false, keep kPrevious and leave no
// temporary file.
TEST_F(IcdbTest, FailedWriteInstallsNothing) {
  const std::string big = R"({"metaInfo":{"version":"9.9"},"pad":")" + std::string(20000, 'x') +
                          "\"}";
  const std::string staged = Staged(big);
  {
    test_support::FileSizeLimit limit(8192);
    EXPECT_FALSE(base::icdb::Install(staged.c_str()));
  }
  EXPECT_EQ(kPrevious, ReadFile(kInstalled));
  EXPECT_FALSE(fs::exists(kTemp));
}

TEST_F(IcdbTest, ComponentInstallsAndReadsItsVersionBack) {
  auto c = NewComponent("07002000VLIC00101");
  ASSERT_TRUE(c);
  EXPECT_EQ("SaaS Application List", c->GetName());
  // Before this component installs anything, the version comes from kPrevious, 1.2, written as
  // 00001.00002 with the suffix -9999999999.
  EXPECT_EQ("00001.00002-9999999999", c->GetZRVVersion(""));

  std::error_code ec;
  // The installed list is kValid + "\n" and not the two pieces joined, so the second AddData
  // replaces the broken first data instead of appending to it.
  c->AddData(test_support::Received("{\"broken\":"), ec);
  ASSERT_FALSE(ec) << ec.message();
  c->AddData(test_support::Received(kValid + "\n"), ec);
  ASSERT_FALSE(ec) << ec.message();

  test_support::LogFile log("/tmp/component-test.log");
  c->Install(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(kValid + "\n", ReadFile(kInstalled));
  EXPECT_FALSE(fs::exists(kTemp));
  // A successful install removes the component's work directory.
  EXPECT_FALSE(fs::exists(WorkDir<ICDB>()));
  const auto lines = log.Matching("New ICDB version: 3.27");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("INFO"));
  EXPECT_NE(std::string::npos, lines[0].find("icdb"));

  // The version now follows the new list: 3.27 becomes 00003.00027, and GetVersion reports build
  // 0.
  EXPECT_EQ("00003.00027-9999999999", c->GetZRVVersion(""));
  const ComponentVersion v = c->GetVersion("");
  EXPECT_EQ(3u, v.major);
  EXPECT_EQ(27u, v.minor);
  EXPECT_EQ(0u, v.build);
}

TEST_F(IcdbTest, ListWithoutVersionInstallsAsZero) {
  ICDB c;
  std::error_code ec;
  c.AddData(test_support::Received("{}"), ec);
  ASSERT_FALSE(ec);
  test_support::LogFile log("/tmp/component-test.log");
  c.Install(ec);
  ASSERT_FALSE(ec) << ec.message();
  // "{}" carries no metaInfo, yet it still installs; the version is logged as 0.0 and read back as
  // zeros.
  EXPECT_EQ(1u, log.Matching("New ICDB version: 0.0").size());
  EXPECT_EQ("00000.00000-9999999999", c.GetZRVVersion(""));
}

TEST_F(IcdbTest, FailedInstallKeepsTheStagedListAndThePreviousOne) {
  ICDB c;
  std::error_code ec;
  c.AddData(test_support::Received(R"({"metaInfo":{"version":"3.27")"), ec);
  ASSERT_FALSE(ec);
  test_support::LogFile log("/tmp/component-test.log");
  // A truncated list fails with code 2 in the component category, whose message is "bad signature
  // file". It logs exactly one line and keeps both the previous list and the received bytes in the
  // work directory.
  c.Install(ec);
  EXPECT_EQ(std::error_code(2, error::component_category()), ec);
  EXPECT_EQ("bad signature file", ec.message());
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_EQ(1u, log.Matching("Refused SaaS application list: not JSON: ").size());
  EXPECT_EQ(kPrevious, ReadFile(kInstalled));
  EXPECT_FALSE(fs::exists(kTemp));
  EXPECT_EQ(R"({"metaInfo":{"version":"3.27")", ReadFile(WorkDir<ICDB>() / "icdb"));

  // Nothing staged at all.
  fs::remove_all(WorkDir<ICDB>());
  // With the work directory gone there is nothing to install, and the same code 2 is returned.
  c.Install(ec);
  EXPECT_EQ(std::error_code(2, error::component_category()), ec);
}

// The component reads a received list by the program's one strict reader before the list file's
// installer: what that reader refuses is not installed, not even cut after its value, and the
// line says why.
TEST_F(IcdbTest, ComponentInstallsOnlyAStrictList) {
  // The prefix below is 35 bytes long and leaves the root object open as level 1. With 63 brackets
  // the list is 64 levels deep and accepted. With 64 brackets the 65th level opens at byte 35 + 63
  // = 98, the offset in the refusal line. Offsets count from zero: a NUL right after kValid is at
  // byte 84, and text after one white-space byte is at 85.
  const std::string nested = "{\"metaInfo\":{\"version\":\"3.27\"},\"n\":";
  const struct {
    const char* name;
    std::string content;
    const char* line;  // nullptr: installed
  } cases[] = {
      {"white space after", kValid + " \r\n\t", nullptr},
      {"nesting at 64", nested + std::string(63, '[') + std::string(63, ']') + "}", nullptr},
      {"repeated names, the first counts",
       R"({"metaInfo":{"version":"1.1"},"metaInfo":{"version":"2.2"}})", nullptr},
      {"strings that are not UTF-8", "{\"a\":\"\xff\xfe\"}", nullptr},
      {"trailing text", kValid + "\ntrailing",
       "Refused SaaS application list: bytes after the JSON value at byte 85"},
      {"a second document", kValid + " {}",
       "Refused SaaS application list: bytes after the JSON value at byte 85"},
      {"a NUL then junk", kValid + std::string("\0junk{", 6),
       "Refused SaaS application list: a NUL byte at byte 84"},
      {"a byte-order mark", "\xEF\xBB\xBF" + kValid,
       "Refused SaaS application list: it begins with a byte-order mark"},
      {"nesting at 65", nested + std::string(64, '[') + std::string(64, ']') + "}",
       "Refused SaaS application list: nested deeper than 64 levels at byte 98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kInstalled, kPrevious);
    const test_support::LogFile log("/tmp/component-test.log");
    std::error_code ec;
    ASSERT_NO_FATAL_FAILURE(test_support::TakeAndInstall<ICDB>(c.content, log, ec));
    // An accepted list is installed byte for byte, including any white space after its value.
    if (c.line == nullptr) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(c.content, ReadFile(kInstalled));
      continue;
    }
    // A refusal must leave the previous list in place, no temporary file, and the received bytes
    // unchanged in the work directory.
    EXPECT_EQ(std::error_code(2, error::component_category()), ec);
    const auto refused = log.Matching(c.line);
    ASSERT_EQ(1u, refused.size()) << (log.Lines().empty() ? "" : log.Lines()[0]);
    EXPECT_NE(std::string::npos, refused[0].find("EROR"));
    EXPECT_EQ(kPrevious, ReadFile(kInstalled));
    EXPECT_FALSE(fs::exists(kTemp));
    EXPECT_EQ(c.content, ReadFile(WorkDir<ICDB>() / "icdb"));
  }
}

TEST_F(IcdbTest, NoInstalledListIsVersionZero) {
  fs::remove(kInstalled);
  // With no installed list, the static ZRVVersion and Version report zeros without any component
  // object.
  EXPECT_EQ("00000.00000-9999999999", ICDB::ZRVVersion(""));
  const ComponentVersion v = ICDB::Version("");
  // The sum is zero only if all three unsigned parts are zero.
  EXPECT_EQ(0u, v.major + v.minor + v.build);
}

// If the work directory stays after a good install, the list is still installed and exactly one
// warning is collected, and that warning names the work directory.
TEST_F(IcdbTest, WorkDirectoryThatStaysIsOnlyAWarning) {
  std::vector<std::string> warnings;
  ASSERT_NO_FATAL_FAILURE(test_support::InstallWithBusyWorkDir<ICDB>(kValid, "New ICDB version: 3.27", warnings));
  EXPECT_EQ(kValid, ReadFile(kInstalled));
  ASSERT_EQ(1u, warnings.size());
  EXPECT_NE(std::string::npos, warnings[0].find(WorkDir<ICDB>().string()));
}

}  // namespace
}  // namespace update::component
