// Install selection files and the check of a selection against "patched.json".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "scan_fixture.h"
#include "vcm_api.h"

namespace {

using namespace scan_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;


std::string OsPackage(long vid, const std::string& severity, const std::string& product) {
  return Vuln(vid, severity, "OS", "T", product, "\"IsOSPackage\":1");
}

// The selected IDs are 5, 3, 4, 6, 7 and 8. Only 3, 5 and 7 are written: 4 has IsOSPackage 0, 6
// has none, and 8 has no file. An IsOSPackage of 2 is taken like 1. Entries come out in ascending
// ID order whatever the order of the argument.
TEST(InstallSelected, AppendsOsPackagesInIdOrder) {
  Fresh();
  // With no scan directory yet there is nowhere to write, so the call returns an empty path.
  EXPECT_EQ(kApi.CreateInstallSelectedJSONFile({1}), "");
  const std::string dir = MakeScan(kScan);
  // Vuln's arguments, as the report tests show, are the ID, severity, category, title and product,
  // followed by extra members.
  WriteFile(dir + "5.json", OsPackage(5, "High", "libfive"));
  WriteFile(dir + "3.json",
            "{\"VID\":3,\"References\":{\"Severity\":\"Low\"},\"IsOSPackage\":2,"
            "\"DetectedProducts\":[{\"Product\":\"three\",\"Icon\":\"i\"}]}");
  WriteFile(dir + "4.json", Vuln(4, "High", "OS", "T", "app", "\"IsOSPackage\":0"));
  WriteFile(dir + "6.json", Vuln(6, "High", "OS", "T", "app"));
  WriteFile(dir + "7.json", "{\"VID\":7,\"References\":{\"Severity\":\"Low\"},\"IsOSPackage\":1}");

  const std::string path = dir + "install.json";
  EXPECT_EQ(kApi.CreateInstallSelectedJSONFile({5, 3, 4, 6, 7, 8}), path);
  // A missing "DetectedProducts" is written as null. The object of 3 keeps its "Icon" member.
  EXPECT_EQ(ReadFile(path),
            "{\"Install\":[{\"VID\":3,\"Severity\":\"Low\",\"DetectedProducts\":[{\"Product\":"
            "\"three\",\"Icon\":\"i\"}]},{\"VID\":5,\"Severity\":\"High\",\"DetectedProducts\":"
            "[{\"Product\":\"libfive\"}]},{\"VID\":7,\"Severity\":\"Low\","
            "\"DetectedProducts\":null}]}");
  // The file gets mode 0644, and no hidden entry is left in the scan directory after the write.
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(HiddenEntries(dir), 0);

  // Entries are only appended.
  EXPECT_EQ(kApi.CreateInstallSelectedJSONFile({5}), path);
  EXPECT_THAT(ReadFile(path), ::testing::EndsWith("{\"VID\":5,\"Severity\":\"High\","
                                                  "\"DetectedProducts\":[{\"Product\":"
                                                  "\"libfive\"}]}]}"));
}

// An empty selection returns the path but creates no file. A selection of only non-OS packages
// writes an empty "Install" array.
TEST(InstallSelected, NothingSelectableLeavesAnEmptySelection) {
  Fresh();
  const std::string dir = MakeScan(kScan);
  WriteFile(dir + "4.json", Vuln(4, "High", "OS", "T", "app", "\"IsOSPackage\":0"));
  WriteFile(dir + "6.json", Vuln(6, "High", "OS", "T", "app"));
  EXPECT_EQ(kApi.CreateInstallSelectedJSONFile({}), dir + "install.json");
  EXPECT_FALSE(Exists(dir + "install.json"));
  EXPECT_EQ(kApi.CreateInstallSelectedJSONFile({4, 6}), dir + "install.json");
  EXPECT_EQ(ReadFile(dir + "install.json"), "{\"Install\":[]}");
}

// Each of these texts is rejected unchanged: "Install" is an object, "Install" is missing, or the
// text is not JSON. OutputToInstallJson then returns false and the file keeps its bytes exactly.
TEST(InstallSelected, ASelectionWithoutAnInstallArrayIsLeftAlone) {
  Fresh();
  const std::string dir = MakeScan(kScan);
  WriteFile(dir + "5.json", OsPackage(5, "High", "libfive"));
  for (const char* install : {"{\"Install\":{}}", "{\"Other\":[]}", "{broken"}) {
    WriteFile(dir + "install.json", install);
    EXPECT_FALSE(kApi.OutputToInstallJson(dir, dir + "install.json", 5)) << install;
    EXPECT_EQ(ReadFile(dir + "install.json"), install);
  }
  // Too large to be a selection: neither read nor replaced.
  WriteFile(dir + "install.json", "{\"Install\":[]}");
  // truncate makes a sparse 1 GiB file. The writer must refuse it on size alone, and the unchanged
  // size shows the file was not rewritten.
  ASSERT_EQ(truncate((dir + "install.json").c_str(), 1LL << 30), 0);
  EXPECT_FALSE(kApi.OutputToInstallJson(dir, dir + "install.json", 5));
  EXPECT_EQ(std::filesystem::file_size(dir + "install.json"), 1ULL << 30);
  std::map<int, std::set<std::string>> vids;
  // The patch check also refuses the oversized selection instead of reading it.
  EXPECT_FALSE(kApi.GetVidsToPatch(dir, &vids));
}

// Files are taken in numeric order: 5 comes before 12, although "12.json" sorts before "5.json" as
// text.
TEST(InstallAll, SelectsEveryNumberedFile) {
  Fresh();
  const std::string dir = MakeScan(kScan);
  WriteFile(dir + "5.json", OsPackage(5, "High", "five"));
  WriteFile(dir + "12.json", OsPackage(12, "Low", "twelve"));
  EXPECT_EQ(kApi.CreateInstallAllJSONFile(), dir + "install.json");
  EXPECT_EQ(ReadFile(dir + "install.json"),
            "{\"Install\":[{\"VID\":5,\"Severity\":\"High\",\"DetectedProducts\":[{\"Product\":"
            "\"five\"}]},{\"VID\":12,\"Severity\":\"Low\",\"DetectedProducts\":[{\"Product\":"
            "\"twelve\"}]}]}");
}

// A name that is not a number, or that is too large for a 64-bit integer, fails the whole call. It
// returns an empty path and writes no partial selection.
TEST(InstallAll, ANameThatIsNotANumberWritesNothing) {
  for (const char* bad : {"notes", "99999999999999999999"}) {
    Fresh();
    const std::string dir = MakeScan(kScan);
    WriteFile(dir + "5.json", OsPackage(5, "High", "five"));
    WriteFile(dir + bad + std::string(".json"), "{}");
    EXPECT_EQ(kApi.CreateInstallAllJSONFile(), "") << bad;
    EXPECT_FALSE(Exists(dir + "install.json")) << bad;
  }
}

// The cases show that a level selects every severity at or above it. An empty severity is selected
// from HIGH down. The lowercase "low" of 5 is selected only at LOW.
TEST(InstallAtOrAbove, LevelCases) {
  Fresh();
  // Without a scan directory the call fails before any severity is looked at.
  EXPECT_EQ(kApi.CreateInstallAtOrAboveJSONFile(VcmApi::HIGH), "");
  const std::string dir = MakeScan(kScan);
  WriteFile(dir + "1.json", OsPackage(1, "Critical", "c"));
  WriteFile(dir + "2.json", OsPackage(2, "High", "h"));
  WriteFile(dir + "3.json", OsPackage(3, "Medium", "m"));
  WriteFile(dir + "4.json", OsPackage(4, "", "e"));
  WriteFile(dir + "5.json", OsPackage(5, "low", "l"));
  struct Case {
    VcmApi::SEVERITY_LEVEL level;
    std::vector<int> vids;
  };
  const Case cases[] = {
      {VcmApi::CRITICAL, {1}},
      {VcmApi::HIGH, {1, 2, 4}},
      {VcmApi::MEDIUM, {1, 2, 3, 4}},
      {VcmApi::LOW, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    // The selection writer appends, so the previous case's file must go. Otherwise its entries
    // would be counted again.
    std::remove((dir + "install.json").c_str());
    EXPECT_EQ(kApi.CreateInstallAtOrAboveJSONFile(c.level), dir + "install.json");
    std::map<int, std::set<std::string>> selected;
    // The map is keyed and ordered by VID, so the IDs read back come out ascending and can be
    // compared as a vector.
    EXPECT_TRUE(kApi.GetVidsToPatch(dir, &selected));
    std::vector<int> vids;
    for (const auto& entry : selected) vids.push_back(entry.first);
    EXPECT_EQ(vids, c.vids) << c.level;
  }

  // One unreadable file: nothing is written.
  std::remove((dir + "install.json").c_str());
  // A truncated document among otherwise valid ones makes the call fail as a whole, with no file
  // left behind.
  WriteFile(dir + "6.json", "{");
  EXPECT_EQ(kApi.CreateInstallAtOrAboveJSONFile(VcmApi::LOW), "");
  EXPECT_FALSE(Exists(dir + "install.json"));
}

// Whatever the selection writer puts into "install.json", the patch check reads back.
TEST(InstallRoundTrip, EveryFormOfDetectedProductsReadsBack) {
  // Each case follows one vulnerability from the product list of its document, through the
  // selection entry written for it, to the product names the patch check reads back.
  struct Case {
    long vid;
    const char* products;  // the vulnerability document's "DetectedProducts", or null: none
    const char* written;   // the entry's "DetectedProducts" in the selection, or null: no entry
    std::vector<std::string> read;
  };
  // Only objects whose "Product" is a string survive: case 4 keeps one of its four elements. A
  // "DetectedProducts" that is not an array becomes null, just like a missing one.
  const Case cases[] = {
      {1, nullptr, "null", {}},
      {2, "null", "null", {}},
      {3, "[]", "[]", {}},
      {4, "[{\"Product\":\"four\",\"Icon\":\"i\"},{\"Icon\":\"x\"},{\"Product\":4},\"s\"]",
       "[{\"Product\":\"four\",\"Icon\":\"i\"}]", {"four"}},
      {5, "{\"Product\":\"five\"}", "null", {}},
      {6, "\"six\"", "null", {}},
      {7, "[{\"Product\":\"seven\"},{\"Product\":\"seven b\"}]",
       "[{\"Product\":\"seven\"},{\"Product\":\"seven b\"}]", {"seven", "seven b"}},
      // Beyond the 32-bit IDs the check keys its selection by: not selected.
      {4294967297L, "[{\"Product\":\"wide\"}]", nullptr, {}},
  };
  Fresh();
  const std::string dir = MakeScan(kScan);
  std::string install = "{\"Install\":[";
  std::string all_patched = "{\"Patched\":[";
  // Two expected texts are built side by side: the selection the writer should produce, and a
  // "patched.json" that lists every VID that got an entry.
  for (const Case& c : cases) {
    std::string extra = "\"IsOSPackage\":1";
    if (c.products) extra += std::string(",\"DetectedProducts\":") + c.products;
    WriteFile(dir + std::to_string(c.vid) + ".json", Vuln(c.vid, "High", "OS", "T", "", extra));
    if (c.written == nullptr) continue;
    // A comma goes before every element except the first, which follows the opening bracket.
    if (install.back() != '[') install += ",";
    install += "{\"VID\":" + std::to_string(c.vid) + ",\"Severity\":\"High\",\"DetectedProducts\":" +
               c.written + "}";
    if (all_patched.back() != '[') all_patched += ",";
    all_patched += "{\"VID\":" + std::to_string(c.vid) + "}";
  }
  // CreateInstallAllJSONFile must produce exactly the expected selection: the wide ID is left out,
  // and each list is reduced as the cases state.
  ASSERT_EQ(kApi.CreateInstallAllJSONFile(), dir + "install.json");
  EXPECT_EQ(ReadFile(dir + "install.json"), install + "]}");

  std::map<int, std::set<std::string>> selected;
  ASSERT_TRUE(kApi.GetVidsToPatch(dir, &selected));
  for (const Case& c : cases) {
    if (c.written == nullptr) continue;
    ASSERT_EQ(selected.count(static_cast<int>(c.vid)), 1u) << c.vid;
    const std::set<std::string>& products = selected[static_cast<int>(c.vid)];
    EXPECT_EQ(std::vector<std::string>(products.begin(), products.end()), c.read) << c.vid;
  }
  // Eight cases with one left out give seven entries. The entries whose products were null or
  // empty are still keyed, with an empty product set.
  EXPECT_EQ(selected.size(), 7u);

  std::string message;
  // Without "patched.json" every selected ID counts as failed. Only IDs with products contribute
  // names: four, seven and seven b, joined by commas and a final "and".
  EXPECT_FALSE(kApi.IsPatchSuccessful(dir, &message));
  EXPECT_EQ(message,
            "Vulnerability scan failed to upgrade four, seven and seven b automatically. Manual "
            "upgrade may be needed.");
  WriteFile(dir + "patched.json", all_patched + "]}");
  // Once every selected VID is listed as patched the check succeeds. The message is still set, to
  // the internal-error text.
  EXPECT_TRUE(kApi.IsPatchSuccessful(dir, &message));
  EXPECT_EQ(message, "Encountered internal error.");
}

// Two operating-system packages without detected products, both patched.
TEST(InstallRoundTrip, PackagesWithoutProductsPatched) {
  Fresh();
  const std::string dir = MakeScan(kScan);
  WriteFile(dir + "11.json", Vuln(11, "High", "OS", "T", "", "\"IsOSPackage\":1"));
  WriteFile(dir + "12.json", Vuln(12, "Low", "OS", "T", "", "\"IsOSPackage\":1"));
  ASSERT_EQ(kApi.CreateInstallSelectedJSONFile({11, 12}), dir + "install.json");
  WriteFile(dir + "patched.json", "{\"Patched\":[{\"VID\":11},{\"VID\":12}]}");
  std::string message;
  EXPECT_TRUE(kApi.IsPatchSuccessful(dir + "install.json", &message));
  EXPECT_EQ(message, "Encountered internal error.");
}

TEST(VidsToPatch, Cases) {
  Fresh();
  const std::string dir = MakeScan(kScan);
  std::map<int, std::set<std::string>> vids;
  // A null output map is refused. A scan without "install.json" succeeds with an empty map.
  EXPECT_FALSE(kApi.GetVidsToPatch(dir, nullptr));
  EXPECT_TRUE(kApi.GetVidsToPatch(dir, &vids));
  EXPECT_THAT(vids, IsEmpty());

  // VID 2 appears twice; the later entry replaces the earlier one, so only "new" remains. The
  // products of each ID are a set, so "b", "a" read back as "a", "b".
  WriteFile(dir + "install.json",
            "{\"Install\":[{\"VID\":2,\"DetectedProducts\":[{\"Product\":\"old\"}]},"
            "{\"VID\":1,\"DetectedProducts\":[{\"Product\":\"b\"},{\"Product\":\"a\"}]},"
            "{\"VID\":2,\"DetectedProducts\":[{\"Product\":\"new\"}]}]}");
  // The location may be the scan directory or the selection file itself, and both must give the
  // same map.
  for (const std::string& location : {dir, dir + "install.json"}) {
    vids.clear();
    EXPECT_TRUE(kApi.GetVidsToPatch(location, &vids)) << location;
    ASSERT_EQ(vids.size(), 2u);
    EXPECT_THAT(vids[1], ElementsAre("a", "b"));
    EXPECT_THAT(vids[2], ElementsAre("new"));
  }

  // A text is rejected in each of these cases: it is not JSON, it has no "Install" array, a VID is
  // a string, an entry lacks "DetectedProducts", a product has no string "Product", or the top
  // level is an array.
  const char* invalid[] = {
      "{", "{}", "{\"Install\":{}}", "{\"Install\":[{\"VID\":\"1\",\"DetectedProducts\":[]}]}",
      "{\"Install\":[{\"VID\":1}]}", "{\"Install\":[{\"VID\":1,\"DetectedProducts\":[{}]}]}",
      "{\"Install\":[{\"VID\":1,\"DetectedProducts\":[{\"Product\":3}]}]}", "[]",
  };
  for (const char* text : invalid) {
    WriteFile(dir + "install.json", text);
    EXPECT_FALSE(kApi.GetVidsToPatch(dir, &vids)) << text;
  }
  // An empty "Install" array is valid and selects nothing.
  WriteFile(dir + "install.json", "{\"Install\":[]}");
  EXPECT_TRUE(kApi.GetVidsToPatch(dir, &vids));
}

// GetPatchedVids adds to the set it is given and never clears it, so 42 survives every successful
// call.
TEST(PatchedVids, Cases) {
  Fresh();
  std::set<int> vids{42};
  EXPECT_FALSE(kApi.GetPatchedVids(nullptr));
  // Having no scan at all, or a scan without "patched.json", is a success that adds nothing.
  EXPECT_TRUE(kApi.GetPatchedVids(&vids));  // no scan at all
  const std::string dir = MakeScan(kScan);
  EXPECT_TRUE(kApi.GetPatchedVids(&vids));
  EXPECT_THAT(vids, ElementsAre(42));
  WriteFile(dir + "patched.json", "{\"Patched\":[{\"VID\":3},{\"VID\":1}]}");
  EXPECT_TRUE(kApi.GetPatchedVids(&vids));
  EXPECT_THAT(vids, ElementsAre(1, 3, 42));
  // Each of these is refused: text that is not JSON, "Patched" that is not an array, a fractional
  // VID, a bare number in place of an object, and a top level that is not an object.
  for (const char* text : {"{", "{\"Patched\":{}}", "{\"Patched\":[{\"VID\":1.5}]}",
                           "{\"Patched\":[3]}", "7"}) {
    WriteFile(dir + "patched.json", text);
    EXPECT_FALSE(kApi.GetPatchedVids(&vids)) << text;
  }
}

// At most three failed products are named, taken in name order. For the four IDs, sorting Alpha,
// Beta, Delta and Gamma keeps Alpha, Beta and Delta, although VID order would give Gamma instead
// of Delta.
TEST(PatchSuccessful, NamesUpToThreeProducts) {
  struct Case {
    const char* selection;  // entries of "Install"
    const char* patched;    // null: no patched.json
    bool success;
    const char* message;
  };
  const std::string kAlpha = "{\"VID\":1,\"DetectedProducts\":[{\"Product\":\"Alpha\"}]}";
  const std::string kBeta = "{\"VID\":2,\"DetectedProducts\":[{\"Product\":\"Beta\"}]}";
  const std::string kGamma = "{\"VID\":3,\"DetectedProducts\":[{\"Product\":\"Gamma\"}]}";
  const std::string kDelta = "{\"VID\":4,\"DetectedProducts\":[{\"Product\":\"Delta\"}]}";
  const std::string three = kAlpha + "," + kBeta + "," + kGamma;
  const std::string two = kAlpha + "," + kBeta;
  const std::string four = kDelta + "," + three;
  // With no selection the check succeeds. A malformed "patched.json" or selection entry fails with
  // the internal-error message, not with a product list.
  const Case cases[] = {
      {.selection = nullptr, .patched = nullptr, .success = true,
       .message = "Encountered internal error."},
      {.selection = three.c_str(), .patched = nullptr, .success = false,
       .message = "Vulnerability scan failed to upgrade Alpha, Beta and Gamma automatically. "
                  "Manual upgrade may be needed."},
      {.selection = two.c_str(), .patched = "{\"Patched\":[]}", .success = false,
       .message = "Vulnerability scan failed to upgrade Alpha and Beta automatically. Manual "
                  "upgrade may be needed."},
      {.selection = four.c_str(), .patched = nullptr, .success = false,
       .message = "Vulnerability scan failed to upgrade Alpha, Beta and Delta automatically. "
                  "Manual upgrade may be needed."},
      {.selection = four.c_str(), .patched = "{\"Patched\":[{\"VID\":1},{\"VID\":4}]}",
       .success = false,
       .message = "Vulnerability scan failed to upgrade Beta and Gamma automatically. Manual "
                  "upgrade may be needed."},
      {.selection = two.c_str(), .patched = "{\"Patched\":[{\"VID\":2}]}", .success = false,
       .message = "Vulnerability scan failed to upgrade Alpha automatically. Manual upgrade may "
                  "be needed."},
      {.selection = two.c_str(), .patched = "{\"Patched\":[{\"VID\":1},{\"VID\":2}]}",
       .success = true, .message = "Encountered internal error."},
      {.selection = two.c_str(), .patched = "{\"Patched\":{}}", .success = false,
       .message = "Encountered internal error."},
      {.selection = "{\"VID\":1}", .patched = nullptr, .success = false,
       .message = "Encountered internal error."},
  };
  for (const Case& c : cases) {
    Fresh();
    const std::string dir = MakeScan(kScan);
    // The selection entries are wrapped into an "Install" array. With no selection, no
    // "install.json" is written at all.
    if (c.selection) WriteFile(dir + "install.json", std::string("{\"Install\":[") + c.selection + "]}");
    if (c.patched) WriteFile(dir + "patched.json", c.patched);
    std::string message;
    EXPECT_EQ(kApi.IsPatchSuccessful(dir, &message), c.success) << c.message;
    EXPECT_EQ(message, c.message);
  }
  // Without a place for the message, the check reports failure.
  EXPECT_FALSE(kApi.IsPatchSuccessful(std::string(kRoot) + "/", nullptr));
}

}  // namespace
