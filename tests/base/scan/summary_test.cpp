// Writer of a scan directory's "summary.json".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "scan_fixture.h"
#include "vcm_api.h"

namespace {

using namespace scan_test;


// This is the part of an empty scan's summary after the version fields: no categories, all counts
// zero, all unpatchable counts zero and no per-category objects.
const char kEmptyScanTail[] =
    "\"Sig Categories\":[],\"Summary\":{\"Critical\":0,\"High\":0,\"Medium\":0,\"Low\":0},"
    "\"Unpatchable\":{\"total\":0,\"critical_unpatchable\":0,\"high_unpatchable\":0,"
    "\"medium_unpatchable\":0,\"low_unpatchable\":0}}";
// Vulnerabilities 1, 3 and 4 carry this member, and the expected unpatchable total is 3.
const char kManual[] = "\"Installation\":{\"s\":{\"Mode\":\"manual\"}}";

TEST(SummaryWriter, EmptyScanAndTimesAsUnsigned32Bits) {
  struct Case {
    int64_t start;
    int64_t last;
    const char* head;
  };
  // The second case traces the 32-bit truncation: -1 taken as unsigned 32 bits is 4294967295, and
  // 0x100000005 keeps only its low 32 bits, which give 5.
  const Case cases[] = {
      {1700000000, 1700000100,
       "{\"Start Time\":1700000000,\"LastScan\":1700000100,\"Sig Version\":\"s\","
       "\"Eng Version\":\"e\","},
      {-1, 0x100000005LL,
       "{\"Start Time\":4294967295,\"LastScan\":5,\"Sig Version\":\"s\",\"Eng Version\":\"e\","},
  };
  for (const Case& c : cases) {
    Fresh();
    const std::string dir = std::string(kRoot) + "/2024-03-04 09-30-00/";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(kApi.CreateSummaryJSON(dir, c.start, c.last, "s", "e"));
    EXPECT_EQ(ReadFile(dir + "summary.json"), std::string(c.head) + kEmptyScanTail);
    EXPECT_EQ(ModeOf(dir + "summary.json"), 0644u);
    EXPECT_EQ(HiddenEntries(dir), 0);
    // The readers take the same bits back.
    EXPECT_EQ(kApi.GetScanTimeForDir(dir), static_cast<int32_t>(c.start));
    // The freshly emptied root holds only this one scan directory, so it is the one found.
    EXPECT_EQ(kApi.GetLastOutputDir(), dir);
  }
}

TEST(SummaryWriter, CountsBySeverityCategoryAndManualSteps) {
  Fresh();
  // The writer replaces the old summary content wholesale; the expected text has no "old" member.
  const std::string dir = MakeScan("2024-03-04 09-30-00", "{\"old\":true}");
  WriteFile(dir + "1.json", Vuln(1, "Critical", "Browser", "T", "", kManual));
  WriteFile(dir + "2.json", Vuln(2, "Critical", "Browser"));
  WriteFile(dir + "3.json", Vuln(3, "High", "OS", "T", "", kManual));
  // This severity is lower-case. The file shows up in Sig Categories and in the unpatchable total
  // (3), but not in critical_unpatchable (1), in the Critical count or in any Detections object.
  WriteFile(dir + "4.json", Vuln(4, "critical", "Zeta", "T", "", kManual));
  WriteFile(dir + "5.json", Vuln(5, "Low", "Browser"));
  // With no Category member, the file is grouped under the empty category name, which sorts first
  // in Sig Categories.
  WriteFile(dir + "6.json", "{\"VID\":6,\"References\":{\"Severity\":\"Medium\"}}");
  WriteFile(dir + "10.json", Vuln(10, "Critical", "Apps"));
  ASSERT_TRUE(kApi.CreateSummaryJSON(dir, 10, 20, "1.2", "3.4"));
  // Categories are listed in sorted order. The top-level Critical object counts critical findings
  // per category (Browser has 1 and 2), and each category lists its VIDs per severity.
  EXPECT_EQ(ReadFile(dir + "summary.json"),
            "{\"Start Time\":10,\"LastScan\":20,\"Sig Version\":\"1.2\",\"Eng Version\":\"3.4\","
            "\"Sig Categories\":[\"\",\"Apps\",\"Browser\",\"OS\",\"Zeta\"],"
            "\"Summary\":{\"Critical\":3,\"High\":1,\"Medium\":1,\"Low\":1},"
            "\"Unpatchable\":{\"total\":3,\"critical_unpatchable\":1,\"high_unpatchable\":1,"
            "\"medium_unpatchable\":0,\"low_unpatchable\":0},"
            "\"Critical\":{\"Apps\":1,\"Browser\":2},"
            "\"\":{\"Detections\":{\"Critical\":[],\"High\":[],\"Medium\":[6],\"Low\":[]}},"
            "\"Apps\":{\"Detections\":{\"Critical\":[10],\"High\":[],\"Medium\":[],\"Low\":[]}},"
            "\"Browser\":{\"Detections\":{\"Critical\":[1,2],\"High\":[],\"Medium\":[],"
            "\"Low\":[5]}},"
            "\"OS\":{\"Detections\":{\"Critical\":[],\"High\":[3],\"Medium\":[],\"Low\":[]}}}");
}

TEST(SummaryWriter, AnUnreadableFileEndsTheCount) {
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00");
  WriteFile(dir + "1.json", Vuln(1, "High", "OS"));
  // Vulnerabilities 1 and 3 are both High, yet the expected High count is 1, because counting
  // stops at this unparsable file.
  WriteFile(dir + "2.json", "{");
  WriteFile(dir + "3.json", Vuln(3, "High", "OS"));
  ASSERT_TRUE(kApi.CreateSummaryJSON(dir, 0, 0, "", ""));
  EXPECT_THAT(ReadFile(dir + "summary.json"),
              ::testing::HasSubstr("\"Summary\":{\"Critical\":0,\"High\":1,"));
}

TEST(SummaryWriter, MissingDirectoryCannotBeCreated) {
  Fresh();
  // This scan directory is never created, so the writer cannot open summary.json inside it.
  const std::string dir = std::string(kRoot) + "/gone/";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(kApi.CreateSummaryJSON(dir, 0, 0, "", ""));
  // The message is compared exactly and has no trailing newline.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[ERROR] Failed to create " + dir + "summary.json");
}

// A full file system: the write fails and the previous summary is still whole.
TEST(SummaryWriter, FailedWriteKeepsThePreviousSummary) {
  Fresh();
  const std::string dir = std::string(kRoot) + "/2024-03-04 09-30-00/";
  std::filesystem::create_directories(dir);
  // A 16 KiB tmpfs over the scan directory makes the 256 KiB version string run out of space.
  // Mounting needs privilege, hence the message.
  ASSERT_EQ(mount("scanfs", dir.c_str(), "tmpfs", 0, "size=16k"), 0) << "needs the sandbox";
  WriteFile(dir + "summary.json", "{\"Start Time\":1}");
  const std::string big(256 * 1024, 'v');
  ::testing::internal::CaptureStdout();
  const bool written = kApi.CreateSummaryJSON(dir, 0, 0, big, "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(written);
  EXPECT_EQ(out, "[ERROR] Failed to write to file " + dir + "summary.json");
  // After the failed write, the old text is still whole and no partial or hidden file is left in
  // the directory.
  EXPECT_EQ(ReadFile(dir + "summary.json"), "{\"Start Time\":1}");
  EXPECT_EQ(HiddenEntries(dir), 0);
  // Unmounting drops the tmpfs and its files, leaving the empty directory created above.
  EXPECT_EQ(umount(dir.c_str()), 0);
}

}  // namespace
