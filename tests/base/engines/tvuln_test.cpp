// The vulnerability record and the scan helpers, on fixture directories under the scanner's
// output directory inside the sandbox.
#include "tvuln.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::WriteFile;
using ::testing::ElementsAre;

// Rebuilt by Fresh before each directory test, so files left by one test never reach the next.
const std::string kRoot = "/var/log/velkarin/vcm_log";

void Fresh() {
  fs::remove_all(kRoot);
  fs::create_directories(kRoot);
}

// Month is 1-based here and tm_isdst of -1 lets mktime choose daylight saving, so LocalTime(2024,
// 1, 15, 0) is local midnight on that day.
time_t LocalTime(int year, int month, int day, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// The copy holds the three given CVE ids as two, sorted with the repeat dropped, while products
// keep the order they were added in, B before A.
TEST(TVuln, NewAndCopied) {
  TVuln fresh;
  EXPECT_EQ(fresh.vid, 0);
  EXPECT_TRUE(fresh.auto_patchable);
  EXPECT_TRUE(fresh.cves.empty());
  EXPECT_TRUE(fresh.title.empty());
  EXPECT_TRUE(fresh.products.empty());

  TVuln v;
  v.vid = 42;
  v.cves = {"CVE-2024-2", "CVE-2024-1", "CVE-2024-2"};
  v.severity = "High";
  v.products.push_back({"B", "2", "/b", "b.png"});
  v.products.push_back({"A", "1", "/a", "a.png"});
  const TVuln copy(v);
  EXPECT_EQ(copy.vid, 42);
  EXPECT_THAT(copy.cves, ElementsAre("CVE-2024-1", "CVE-2024-2"));
  ASSERT_EQ(copy.products.size(), 2u);
  EXPECT_EQ(copy.products[0].name, "B");
  EXPECT_EQ(copy.products[1].icon, "a.png");
}

TEST(ScanHelpers, ExecCmd) {
  // Only standard output comes back: a command that exits 3 without printing looks the same as one
  // that succeeds.
  EXPECT_EQ(ExecCmd("printf 'a\\nb'"), "a\nb");
  EXPECT_EQ(ExecCmd("true"), "");
  EXPECT_EQ(ExecCmd("exit 3"), "");
  // Output longer than one read piece is joined whole.
  EXPECT_EQ(ExecCmd("head -c 1000 /dev/zero | tr '\\0' x").size(), 1000u);
}

TEST(ScanHelpers, HasSummaryJson) {
  Fresh();
  fs::create_directories(kRoot + "/a");
  fs::create_directories(kRoot + "/b");
  WriteFile(kRoot + "/a/summary.json", "{}");
  WriteFile(kRoot + "/b/summary.json.bak", "{}");
  EXPECT_TRUE(HasSummaryJson(kRoot + "/a"));
  // A near name such as summary.json.bak does not count, and a missing directory gives false
  // rather than an error.
  EXPECT_FALSE(HasSummaryJson(kRoot + "/b"));
  EXPECT_FALSE(HasSummaryJson(kRoot + "/none"));
}

TEST(ScanHelpers, PcreMatch) {
  const char* timestamp = "\\d{4}-\\d{2}-\\d{2}\\ \\d{2}-\\d{2}-\\d{2}";
  // The match may start anywhere in the subject, so the prefix a/ is allowed; invalid patterns and
  // null arguments give false, not an error.
  EXPECT_TRUE(PcreMatch(timestamp, "a/2024-01-01 10-00-00"));
  EXPECT_FALSE(PcreMatch(timestamp, "2024-01-01_10-00-00"));
  EXPECT_TRUE(PcreMatch("^ab", "abc"));
  EXPECT_FALSE(PcreMatch("^bc", "abc"));
  EXPECT_FALSE(PcreMatch("(unbalanced", "unbalanced"));
  EXPECT_FALSE(PcreMatch(nullptr, "x"));
  EXPECT_FALSE(PcreMatch("x", nullptr));
}

// Only names that read as timestamps are candidates, so notes is skipped, and the newest one
// before the given time wins.
TEST(ScanHelpers, GetDirBeforeTimestamp) {
  Fresh();
  fs::create_directories(kRoot + "/2024-01-01 10-00-00");
  fs::create_directories(kRoot + "/2024-02-01 10-00-00");
  fs::create_directories(kRoot + "/notes");
  std::string result;
  EXPECT_TRUE(GetDirBeforeTimestamp(LocalTime(2024, 1, 15, 0), kRoot, &result));
  EXPECT_EQ(result, "2024-01-01 10-00-00");
  result.clear();
  // A directory stamped exactly at the given time does not count, so February 1 at 10:00 still
  // gives the January one.
  EXPECT_TRUE(GetDirBeforeTimestamp(LocalTime(2024, 2, 1, 10), kRoot, &result));
  EXPECT_EQ(result, "2024-01-01 10-00-00");
  result.clear();
  EXPECT_TRUE(GetDirBeforeTimestamp(LocalTime(2025, 1, 1, 0), kRoot, &result));
  EXPECT_EQ(result, "2024-02-01 10-00-00");
  result.clear();
  EXPECT_FALSE(GetDirBeforeTimestamp(LocalTime(2023, 1, 1, 0), kRoot, &result));
  // A text passed in is kept, and counts.
  result = "mine";
  EXPECT_TRUE(GetDirBeforeTimestamp(LocalTime(2023, 1, 1, 0), kRoot, &result));
  EXPECT_EQ(result, "mine");
  result.clear();
  EXPECT_FALSE(GetDirBeforeTimestamp(0, kRoot + "/none", &result));
}

// Each .json name gives its stem and b.json.bak gives b.json; summary, install and patched, the
// text file and the hidden names are left out. The set is only added to, so kept stays, and a
// missing directory returns 0 and changes nothing.
TEST(ScanHelpers, GetJsonFileList) {
  Fresh();
  // Hidden names are files being written, never results.
  for (const char* name : {"a.json", "b.json.bak", "summary.json", "install.json", "patched.json",
                           "notes.txt", ".install.json.Ab12Cd", ".c.json"}) {
    WriteFile(kRoot + "/" + name, "{}");
  }
  std::set<std::string> names = {"kept"};
  EXPECT_EQ(GetJsonFileList(kRoot, &names), 0);
  EXPECT_THAT(names, ElementsAre("a", "b.json", "kept"));
  EXPECT_EQ(GetJsonFileList(kRoot + "/none", &names), 0);
  EXPECT_EQ(names.size(), 3u);
}

TEST(ScanHelpers, IsDigits) {
  // The empty text counts as digits; a sign or a letter does not.
  EXPECT_TRUE(is_digits(""));
  EXPECT_TRUE(is_digits("0123"));
  EXPECT_FALSE(is_digits("12a"));
  EXPECT_FALSE(is_digits("-1"));
}

}  // namespace
