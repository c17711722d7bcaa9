// Readers of the summary and vulnerability files of scan directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "scan_fixture.h"
#include "vcm_api.h"

namespace {

using namespace scan_test;
using ::testing::ElementsAre;


// With no scan the call returns -3 and leaves the output string as it was.
TEST(LatestSummary, ReturnsTheNewestScansFileUnparsed) {
  Fresh();
  std::string out = "kept";
  EXPECT_EQ(kApi.GetLatestSummaryJSON(out), -3);
  EXPECT_EQ(out, "kept");

  MakeScan("2024-01-02 10-00-00", "{\"old\":1}");
  MakeScan("2024-03-04 09-30-00", "not json at all");
  // The newest scan's summary comes back as raw text, even though it is not JSON, with a result of
  // 1.
  EXPECT_EQ(kApi.GetLatestSummaryJSON(out), 1);
  EXPECT_EQ(out, "not json at all");
}

TEST(LatestSummary, UnreadableOrOversizedSummaryIsMinusTwo) {
  Fresh();
  // A directory in place of the summary file cannot be read, which gives -2 with the output
  // untouched.
  MakeScan("2024-03-04 09-30-00", nullptr);  // "summary.json" is a directory
  std::string out = "kept";
  EXPECT_EQ(kApi.GetLatestSummaryJSON(out), -2);
  EXPECT_EQ(out, "kept");

  // A sparse file far beyond any real summary is refused before anything is allocated.
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00");
  // The sparse 1 GiB summary is refused by size, so both readers return -2.
  ASSERT_EQ(truncate((dir + "summary.json").c_str(), 1LL << 30), 0);
  EXPECT_EQ(kApi.GetLatestSummaryJSON(out), -2);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(kApi.GetScanTimeForDir(dir), -2);
}

TEST(ScanTime, Cases) {
  struct Case {
    const char* summary;  // null: no summary file
    int64_t expected;
  };
  // A missing summary gives -2, and a summary that is not JSON gives -1. A missing, string-typed,
  // or too-wide "Start Time", or a top level that is not an object, gives 0.
  const Case cases[] = {
      {nullptr, -2},
      {"{\"Start Time\":", -1},
      {"{}", 0},
      {"[1,2]", 0},
      {"{\"Start Time\":1700000000,\"LastScan\":5}", 1700000000},
      {"{\"Start Time\":-5}", -5},
      // Written unsigned by the summary writer; read back as the same 32 bits.
      {"{\"Start Time\":4294967295}", -1},
      {"{\"Start Time\":\"1700000000\"}", 0},
      {"{\"Start Time\":99999999999}", 0},
  };
  for (const Case& c : cases) {
    Fresh();
    // The directory is made by hand so that no summary file exists unless the case writes one.
    const std::string dir = std::string(kRoot) + "/2024-01-01 00-00-00/";
    std::filesystem::create_directories(dir);
    if (c.summary != nullptr) WriteFile(dir + "summary.json", c.summary);
    EXPECT_EQ(kApi.GetScanTimeForDir(dir), c.expected) << (c.summary ? c.summary : "(none)");
  }
}

// Removing "Detection" moves the last member into its place, so "third" now comes before "second".
// The result is compact text.
TEST(VulnerabilityDetails, RemovesDetectionLastMemberTakingItsPlace) {
  Fresh();
  // Before any scan exists, and for an ID without a file, the result is empty.
  EXPECT_EQ(kApi.GetVulnerabilityDetails("7"), "");
  const std::string dir = MakeScan("2024-03-04 09-30-00");
  WriteFile(dir + "7.json",
            "{ \"first\": 1, \"Detection\": {\"x\": [1]}, \"second\": \"s\", \"third\": null }");
  EXPECT_EQ(kApi.GetVulnerabilityDetails("7"), "{\"first\":1,\"third\":null,\"second\":\"s\"}");
  WriteFile(dir + "8.json", "{\"a\":[1, 2]}");
  EXPECT_EQ(kApi.GetVulnerabilityDetails("8"), "{\"a\":[1,2]}");
  EXPECT_EQ(kApi.GetVulnerabilityDetails("9"), "");
  // Not JSON: nothing, rather than a "null" document.
  WriteFile(dir + "10.json", "{oops");
  EXPECT_EQ(kApi.GetVulnerabilityDetails("10"), "");
}

// Nesting deep enough to exhaust the stack of a recursive parser or writer is refused as invalid.
TEST(VulnerabilityDetails, DeeplyNestedDocumentsAreInvalid) {
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00", "{\"Start Time\":5}");
  // One million brackets on each side nest far deeper than the readers accept, so the details come
  // back empty and the directory read reports -1.
  const std::string deep = "{\"VID\":1,\"References\":{},\"x\":" + std::string(1000000, '[') +
                           std::string(1000000, ']') + "}";
  WriteFile(dir + "1.json", deep);
  EXPECT_EQ(kApi.GetVulnerabilityDetails("1"), "");
  _TVulnScan_ scan;
  EXPECT_EQ(kApi.GetAllVulnerabilitiesFromDir(dir, scan), -1);
  // Brackets inside strings do not count; moderate nesting is read.
  WriteFile(dir + "1.json", "{\"s\":\"" + std::string(1000, '[') + "\\\"\",\"n\":[[[[1]]]]}");
  EXPECT_EQ(kApi.GetVulnerabilityDetails("1"),
            "{\"s\":\"" + std::string(1000, '[') + "\\\"\",\"n\":[[[[1]]]]}");
  WriteFile(dir + "summary.json", std::string(1000000, '[') + std::string(1000000, ']'));
  // The same nesting in the summary makes the scan time -1, the malformed case.
  EXPECT_EQ(kApi.GetScanTimeForDir(dir), -1);
}

TEST(VulnerabilityDetails, IdsThatLeaveTheScanDirectoryAreRefused) {
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00");
  MakeScan("2024-01-01 00-00-00");
  WriteFile(std::string(kRoot) + "/outside.json", "{\"secret\":1}");
  WriteFile(dir + "ok.json", "{\"fine\":1}");
  WriteFile(std::string(kRoot) + "/2024-01-01 00-00-00/old.json", "{\"old\":1}");
  // Each ID that is empty, is a dot name, or contains a slash is refused for the newest scan and
  // for earlier scans alike, so no file outside the scan directory can be named.
  const char* refused[] = {"", ".", "..", "../outside", "../2024-01-01 00-00-00/old", "/etc/x",
                           "a/b"};
  for (const char* id : refused) {
    EXPECT_EQ(kApi.GetVulnerabilityDetails(id), "") << id;
    EXPECT_EQ(kApi.GetVulnerabilityDetailsNScansAgo(id, 1), "") << id;
  }
  EXPECT_EQ(kApi.GetVulnerabilityDetails("ok"), "{\"fine\":1}");
}

// N counts from 1 for the newest scan, and "Detection" is removed from older scans too. Zero,
// negative values, and an N beyond the two scans give empty text.
TEST(VulnerabilityDetails, NScansAgoReadsTheNthNewestScan) {
  Fresh();
  const std::string newer = MakeScan("2024-03-04 09-30-00");
  const std::string older = MakeScan("2024-01-02 10-00-00");
  WriteFile(newer + "1.json", "{\"scan\":\"newer\"}");
  WriteFile(older + "1.json", "{\"scan\":\"older\",\"Detection\":0}");
  EXPECT_EQ(kApi.GetVulnerabilityDetailsNScansAgo("1", 1), "{\"scan\":\"newer\"}");
  EXPECT_EQ(kApi.GetVulnerabilityDetailsNScansAgo("1", 2), "{\"scan\":\"older\"}");
  for (int n : {0, 3, -1}) EXPECT_EQ(kApi.GetVulnerabilityDetailsNScansAgo("1", n), "") << n;
}

// The map given in is cleared (1234 is gone), but the scan's other fields are kept. "notes.json"
// has no VID, so it is skipped. The summary and patched files are not read as vulnerabilities.
TEST(AllVulnerabilitiesFromDir, ReadsRecordsInNameOrder) {
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00");
  WriteFile(dir + "10.json",
            "{\"VID\":10,\"References\":{\"Severity\":\"High\",\"Category\":\"Browser\","
            "\"Title\":\"Ten\",\"CVES\":{\"CVE List\":[\"CVE-2\",\"CVE-1\",\"CVE-2\"]}},"
            "\"DetectedProducts\":[{\"Product\":\"App\",\"Detected Version\":\"1.2\","
            "\"Product Path\":\"/a\",\"Icon\":\"a.png\"},{\"Icon\":\"x\"},{\"Product\":\"B\"}],"
            "\"Installation\":{\"one\":{\"Mode\":\"auto\"},\"two\":{\"Mode\":\"manual\"}}}");
  WriteFile(dir + "9.json",
            "{\"VID\":9,\"References\":{},\"Installation\":{\"one\":{\"Mode\":\"Manual\"}}}");
  WriteFile(dir + "notes.json", "{\"References\":{\"Severity\":\"Low\"}}");
  WriteFile(dir + "summary.json", "{\"VID\":99,\"References\":{}}");
  WriteFile(dir + "patched.json", "{\"VID\":98,\"References\":{}}");

  _TVulnScan_ scan;
  scan.vulns[1234] = TVuln();
  scan.eng_version = "keep";
  scan.start_time = 77;
  // The return value is the number of records read.
  EXPECT_EQ(kApi.GetAllVulnerabilitiesFromDir(dir, scan), 2);
  EXPECT_EQ(scan.eng_version, "keep");
  EXPECT_EQ(scan.start_time, 77);
  ASSERT_EQ(scan.vulns.size(), 2u);
  const TVuln& ten = scan.vulns.at(10);
  EXPECT_EQ(ten.vid, 10);
  EXPECT_EQ(ten.severity, "High");
  EXPECT_EQ(ten.category, "Browser");
  EXPECT_EQ(ten.title, "Ten");
  // The CVE list is sorted with duplicates removed, so "CVE-2", "CVE-1", "CVE-2" becomes "CVE-1",
  // "CVE-2".
  EXPECT_THAT(ten.cves, ElementsAre("CVE-1", "CVE-2"));
  // One manual installation step is enough to make 10 not auto-patchable.
  EXPECT_FALSE(ten.auto_patchable);
  // The product without a "Product" name is dropped, and the missing icon of B reads as empty.
  ASSERT_EQ(ten.products.size(), 2u);
  EXPECT_EQ(ten.products[0].name, "App");
  EXPECT_EQ(ten.products[0].version, "1.2");
  EXPECT_EQ(ten.products[0].path, "/a");
  EXPECT_EQ(ten.products[0].icon, "a.png");
  EXPECT_EQ(ten.products[1].name, "B");
  EXPECT_EQ(ten.products[1].icon, "");
  const TVuln& nine = scan.vulns.at(9);
  EXPECT_TRUE(nine.auto_patchable);  // "Manual" is not "manual"
  EXPECT_EQ(nine.severity, "");
  EXPECT_TRUE(nine.products.empty());
}

// Two files carry VID 5. "a.json" is read first and its record is kept; the record from "b.json"
// is dropped.
TEST(AllVulnerabilitiesFromDir, FirstFileOfARepeatedIdStays) {
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00");
  WriteFile(dir + "a.json", Vuln(5, "High", "First"));
  WriteFile(dir + "b.json", Vuln(5, "Low", "Second", "T", "",
                                 "\"Installation\":{\"x\":{\"Mode\":\"manual\"}}"));
  _TVulnScan_ scan;
  EXPECT_EQ(kApi.GetAllVulnerabilitiesFromDir(dir, scan), 1);
  EXPECT_EQ(scan.vulns.at(5).category, "First");
  // The manual step of the dropped record still marks the ID.
  EXPECT_FALSE(scan.vulns.at(5).auto_patchable);
}

TEST(AllVulnerabilitiesFromDir, ValuesOfAnotherTypeAreSkippedNotTrusted) {
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00");
  // Records are skipped whole in these cases: the VID is a string, fractional, or wider than 32
  // bits, "References" is not an object, or the top level is an array. A record that is kept
  // ignores only its wrongly typed members, as VID 6 shows.
  const char* docs[] = {
      "{\"VID\":\"1\",\"References\":{}}",
      "{\"VID\":2.5,\"References\":{}}",
      "{\"VID\":99999999999,\"References\":{}}",
      "{\"VID\":4,\"References\":[]}",
      "[1,2,3]",
      "{\"VID\":6,\"References\":{\"Severity\":7,\"CVES\":{\"CVE List\":[1,\"CVE-9\"]}},"
      "\"DetectedProducts\":{\"Product\":\"x\"},\"Installation\":[{\"Mode\":\"manual\"}]}",
      "{\"VID\":4294967295,\"References\":{}}",
  };
  int i = 0;
  for (const char* doc : docs) WriteFile(dir + "f" + std::to_string(i++) + ".json", doc);
  _TVulnScan_ scan;
  EXPECT_EQ(kApi.GetAllVulnerabilitiesFromDir(dir, scan), 2);
  const TVuln& six = scan.vulns.at(6);
  EXPECT_EQ(six.severity, "");
  EXPECT_THAT(six.cves, ElementsAre("CVE-9"));
  EXPECT_TRUE(six.products.empty());
  EXPECT_TRUE(six.auto_patchable);
  // The VID 4294967295 is stored under the key -1, so 6 and -1 are the two records counted.
  EXPECT_EQ(scan.vulns.count(-1), 1u);  // unsigned 32-bit form of -1
}

// The files are read in name order, and the first bad file ends the read. Records read before it
// stay, so 4 is kept and 6 is never reached. An invalid file gives -1; a directory or an oversized
// file gives -2.
TEST(AllVulnerabilitiesFromDir, StopsAtTheFirstBadFile) {
  enum Kind { kInvalid, kDirectory, kOversized };
  struct Case {
    Kind kind;
    int expected;
  };
  const Case cases[] = {{kInvalid, -1}, {kDirectory, -2}, {kOversized, -2}};
  for (const Case& c : cases) {
    Fresh();
    const std::string dir = MakeScan("2024-03-04 09-30-00");
    WriteFile(dir + "4.json", Vuln(4, "High", "A"));
    const std::string bad = dir + "5.json";
    if (c.kind == kDirectory) {
      std::filesystem::create_directories(bad);
    } else if (c.kind == kInvalid) {
      WriteFile(bad, "{\"VID\":");
    } else {
      WriteFile(bad, "{}");
      ASSERT_EQ(truncate(bad.c_str(), 1LL << 30), 0);
    }
    WriteFile(dir + "6.json", Vuln(6, "High", "A"));
    _TVulnScan_ scan;
    EXPECT_EQ(kApi.GetAllVulnerabilitiesFromDir(dir, scan), c.expected);
    EXPECT_EQ(scan.vulns.size(), 1u);
    EXPECT_EQ(scan.vulns.count(4), 1u);
  }
  Fresh();
  _TVulnScan_ scan;
  scan.vulns[1] = TVuln();
  // A missing directory counts as empty: the result is 0 and the map is cleared.
  EXPECT_EQ(kApi.GetAllVulnerabilitiesFromDir(std::string(kRoot) + "/missing/", scan), 0);
  EXPECT_TRUE(scan.vulns.empty());
}

TEST(AllVulnerabilities, ReadsSummaryThenFiles) {
  Fresh();
  _TVulnScan_ scan;
  scan.sig_version = "old";
  // The summary is read first: -3 without a scan, -2 when it cannot be read, -1 when it is not
  // JSON. In those cases the scan's fields are left alone.
  EXPECT_EQ(kApi.GetAllVulnerabilities(scan), -3);

  MakeScan("2024-03-04 09-30-00", nullptr);
  EXPECT_EQ(kApi.GetAllVulnerabilities(scan), -2);
  Fresh();
  MakeScan("2024-03-04 09-30-00", "{\"Start Time\":");
  EXPECT_EQ(kApi.GetAllVulnerabilities(scan), -1);
  EXPECT_EQ(scan.sig_version, "old");

  Fresh();
  const std::string dir = MakeScan(
      "2024-03-04 09-30-00",
      "{\"Start Time\":4294967295,\"LastScan\":12,\"Eng Version\":\"2.1\",\"Sig Version\":7}");
  WriteFile(dir + "1.json", Vuln(1, "High", "A"));
  WriteFile(dir + "2.json", Vuln(2, "Low", "B"));
  WriteFile(dir + "3.json", "[");
  WriteFile(dir + "4.json", Vuln(4, "Low", "B"));
  // The expected count is 2 although a malformed 3.json and a valid 4.json follow 1 and 2.
  EXPECT_EQ(kApi.GetAllVulnerabilities(scan), 2);
  // "Start Time" gets the same 32-bit reading as in GetScanTimeForDir. A "Sig Version" that is not
  // a string does not overwrite the old value.
  EXPECT_EQ(scan.start_time, -1);
  EXPECT_EQ(scan.last_scan, 12);
  EXPECT_EQ(scan.eng_version, "2.1");
  EXPECT_EQ(scan.sig_version, "old");  // not a string: left as it was
}

// Products are added after those already in the vector. An element counts only when it is an
// object with a string "Product". A "Detected Version" that is not a string reads as empty.
TEST(DetectedProducts, AppendsOnlyNamedProducts) {
  rapidjson::Document doc;
  doc.Parse(
      "{\"DetectedProducts\":[{\"Product\":\"A\",\"Detected Version\":3},{\"Product\":1},"
      "\"loose\",{\"Product\":\"C\",\"Product Path\":\"/c\"}]}");
  std::vector<TVuln::Product> products(1);
  products[0].name = "existing";
  kApi.GetDetectedProductsInfoFromJson(doc, &products);
  ASSERT_EQ(products.size(), 3u);
  EXPECT_EQ(products[1].name, "A");
  EXPECT_EQ(products[1].version, "");
  EXPECT_EQ(products[2].path, "/c");
  // A null output vector must be accepted and the call simply ignored.
  kApi.GetDetectedProductsInfoFromJson(doc, nullptr);
}

// Any entry with mode "manual" sets found and adds the VID as text to the set; -1 is added as its
// unsigned 32-bit form. Called with false the result is empty. Called with true it is "last", the
// text of c, and d, which has no text, does not clear it.
TEST(ManualInstallation, Cases) {
  rapidjson::Document doc;
  doc.Parse(
      "{\"VID\":-1,\"Installation\":{\"a\":{\"Mode\":\"manual\",\"manual\":\"first\"},"
      "\"b\":{\"Mode\":\"auto\",\"manual\":\"no\"},\"c\":{\"Mode\":\"manual\",\"manual\":\"last\"},"
      "\"d\":{\"Mode\":\"manual\"}}}");
  std::set<std::string> ids{"12"};
  bool found = false;
  EXPECT_EQ(kApi.GetManualFromInstallationJSON(doc, ids, found, false), "");
  EXPECT_TRUE(found);
  EXPECT_THAT(ids, ElementsAre("12", "4294967295"));
  EXPECT_EQ(kApi.GetManualFromInstallationJSON(doc, ids, found, true), "last");

  rapidjson::Document none;
  // "MANUAL" in capitals does not match, so found is reset to false and the set of IDs is left
  // unchanged.
  none.Parse("{\"VID\":3,\"Installation\":{\"a\":{\"Mode\":\"MANUAL\"}}}");
  found = true;
  EXPECT_EQ(kApi.GetManualFromInstallationJSON(none, ids, found, true), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
