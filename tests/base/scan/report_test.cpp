// Reports of earlier scans grouped by product.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "scan_fixture.h"
#include "vcm_api.h"

namespace {

using namespace scan_test;


// The value is written compactly, with no whitespace, so the expected texts in these tests carry
// none.
std::string Text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// A null document, returned when there is no scan n, becomes the text "(null)" so that every case
// can be compared as a string.
std::string Report(int n, const std::string& category = "", const std::string& severity = "") {
  rapidjson::MemoryPoolAllocator<> allocator;
  rapidjson::Document report = kApi.GetAllVulnerabilitiesByProduct(n, allocator, category, severity);
  return report.IsNull() ? "(null)" : Text(report);
}

// With no scans the multi-scan report still returns an empty "Scans" array.
TEST(ReportByProduct, NoSuchScanIsNull) {
  Fresh();
  EXPECT_EQ(Report(1), "(null)");
  EXPECT_EQ(kApi.GetAllVulnerabilitiesLastNScans(3, "", ""), "{\"Scans\":[]}");
  MakeScan("2024-03-04 09-30-00");
  // With one scan, n counts from 1: 0, 2 and -1 all name no scan.
  for (int n : {0, 2, -1}) EXPECT_EQ(Report(n), "(null)") << n;
}

// Products are keyed by name and version ("App 1.0"). The icon is the first one found (13's, since
// 12 has none). The path is the first one seen (12's "/opt/app", not 13's "/other").
TEST(ReportByProduct, GroupsBySeverityWithIconPathAndManual) {
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00", "{\"Start Time\":1700000000}");
  // The first vulnerability of App 1.0 has no icon, the second brings one.
  WriteFile(dir + "12.json",
            "{\"VID\":12,\"References\":{\"Severity\":\"High\",\"Category\":\"Browser\","
            "\"Title\":\"Twelve\"},\"DetectedProducts\":[{\"Product\":\"App\",\"Detected "
            "Version\":\"1.0\",\"Product Path\":\"/opt/app\"}],"
            "\"Installation\":{\"s\":{\"Mode\":\"manual\",\"manual\":\"do it\"}}}");
  WriteFile(dir + "13.json",
            "{\"VID\":13,\"References\":{\"Severity\":\"High\",\"Category\":\"Browser\","
            "\"Title\":\"Thirteen\"},\"DetectedProducts\":[{\"Product\":\"App\",\"Detected "
            "Version\":\"1.0\",\"Icon\":\"app.png\",\"Product Path\":\"/other\"}]}");
  WriteFile(dir + "9.json",
            "{\"VID\":9,\"References\":{\"Severity\":\"Low\",\"Category\":\"OS\",\"Title\":"
            "\"Nine\"},\"Icon\":\"top.png\",\"Installation\":{\"s\":{\"Mode\":\"manual\"}}}");
  // Neither 14 nor 16 appears in the report. The malformed 15 does not stop the report.
  WriteFile(dir + "14.json", "{\"VID\":14,\"References\":{\"Severity\":\"High\"}}");
  WriteFile(dir + "15.json", "{not json");
  WriteFile(dir + "16.json", "{\"References\":{\"Severity\":\"High\",\"Category\":\"OS\"}}");
  // A vulnerability without detected products goes under the empty product name, with its
  // top-level "Icon". "Manual" lists the IDs with a manual installation step as strings, here in
  // string order "12" before "9".
  EXPECT_EQ(Report(1),
            "{\"ScanTime\":\"1700000000\",\"Sequence\":\"1\",\"Products\":{"
            "\"\":{\"Low\":{\"9\":\"Nine\"},\"Icon\":\"top.png\",\"Product Path\":\"\"},"
            "\"App 1.0\":{\"High\":{\"12\":\"Twelve\",\"13\":\"Thirteen\"},\"Icon\":\"app.png\","
            "\"Product Path\":\"/opt/app\"}},"
            "\"Manual\":[\"12\",\"9\"]}");
}

// "os" matches "OS" and "HIGH" matches "High". When the filters leave nothing, the "Products"
// member is left out rather than written empty.
TEST(ReportByProduct, FiltersCompareWithoutCase) {
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00");
  WriteFile(dir + "1.json", Vuln(1, "High", "OS", "One", "Kernel"));
  WriteFile(dir + "2.json", Vuln(2, "Low", "OS", "Two", "Kernel"));
  WriteFile(dir + "3.json", Vuln(3, "High", "Browser", "Three", "Web"));
  struct Case {
    const char* category;
    const char* severity;
    const char* products;
  };
  // Within a product, new severity groups are added after the members already present, so "Low"
  // follows "Product Path".
  const Case cases[] = {
      {"os", "", "{\"Kernel\":{\"High\":{\"1\":\"One\"},\"Icon\":\"\",\"Product Path\":\"\"," 
                 "\"Low\":{\"2\":\"Two\"}}}"},
      {"", "HIGH", "{\"Kernel\":{\"High\":{\"1\":\"One\"},\"Icon\":\"\",\"Product Path\":\"\"},"
                   "\"Web\":{\"High\":{\"3\":\"Three\"},\"Icon\":\"\",\"Product Path\":\"\"}}"},
      {"browser", "low", nullptr},
  };
  for (const Case& c : cases) {
    const std::string expected = std::string("{\"ScanTime\":\"0\",\"Sequence\":\"1\"") +
                                 (c.products ? std::string(",\"Products\":") + c.products : "") +
                                 "}";
    EXPECT_EQ(Report(1, c.category, c.severity), expected) << c.category << "/" << c.severity;
  }
}

// The summary is cut short, so the scan time reads as "-1".
TEST(ReportByProduct, MergesBothFormsOfPatched) {
  Fresh();
  const std::string dir = MakeScan("2024-03-04 09-30-00", "{\"Start Time\":");
  WriteFile(dir + "1.json", Vuln(1, "High", "OS", "One", "Kernel"));
  // In the object form, each product's groups of IDs become strings and non-numbers such as "x"
  // are dropped. A product whose value is not an object gets an empty "Patched". Products found
  // only in "patched.json" still get an entry.
  WriteFile(dir + "patched.json",
            "{\"Patched\":{\"Kernel\":{\"g\":[4294967295,2,\"x\"],\"h\":[]},"
            "\"Only\":{\"g\":[7]},\"Bare\":5}}");
  EXPECT_EQ(Report(1),
            "{\"ScanTime\":\"-1\",\"Sequence\":\"1\",\"Products\":{"
            "\"Bare\":{\"Patched\":{}},"
            "\"Kernel\":{\"Patched\":{\"g\":[\"4294967295\",\"2\"],\"h\":[]},"
            "\"High\":{\"1\":\"One\"},\"Icon\":\"\",\"Product Path\":\"\"},"
            "\"Only\":{\"Patched\":{\"g\":[\"7\"]}}}}");

  // The array form is copied as it stands to a top-level "Patched" member and adds nothing to the
  // products.
  WriteFile(dir + "patched.json", "{\"Patched\":[{\"VID\":1},{\"VID\":2}]}");
  EXPECT_EQ(Report(1),
            "{\"ScanTime\":\"-1\",\"Sequence\":\"1\",\"Patched\":[{\"VID\":1},{\"VID\":2}],"
            "\"Products\":{\"Kernel\":{\"High\":{\"1\":\"One\"},\"Icon\":\"\","
            "\"Product Path\":\"\"}}}");
}

// A severity that would name one of the product entry's own members, or that holds a NUL, is
// skipped like a missing one; the entry keeps its shape.
TEST(ReportByProduct, SeveritiesThatCannotNameAGroupAreSkipped) {
  const std::string first =
      "{\"VID\":1,\"References\":{\"Severity\":\"High\",\"Category\":\"OS\",\"Title\":\"One\"},"
      "\"DetectedProducts\":[{\"Product\":\"App\",\"Icon\":\"a.png\",\"Product Path\":\"/p\"}]}";
  const std::string app = "\"High\":{\"1\":\"One\"},\"Icon\":\"a.png\",\"Product Path\":\"/p\"";
  const char kPatched[] = "{\"Patched\":{\"App\":{\"g\":[3]}}}";
  struct Case {
    const char* severity;  // JSON text of the second vulnerability's "Severity"
    const char* patched;   // "patched.json", or null
    const char* severity_filter;
    std::string products;  // expected "Products"
  };
  // A second vulnerability whose severity is "Icon", "Product Path" or "Patched", or contains a
  // NUL, is dropped, even when the filter would match it. With filter "icon", vulnerability 1 is
  // filtered out as well, so there are no products at all.
  const Case cases[] = {
      {"\"Icon\"", nullptr, "", "{\"App\":{" + app + "}}"},
      {"\"Product Path\"", nullptr, "", "{\"App\":{" + app + "}}"},
      {"\"Patched\"", nullptr, "", "{\"App\":{" + app + "}}"},
      {"\"Patched\"", kPatched, "", "{\"App\":{\"Patched\":{\"g\":[\"3\"]}," + app + "}}"},
      {"\"High\\u0000x\"", nullptr, "", "{\"App\":{" + app + "}}"},
      {"\"High\\u0000x\"", nullptr, "high", "{\"App\":{" + app + "}}"},
      {"\"Icon\"", nullptr, "icon", ""},
      // Only the exact names are the entry's own: another case is a severity like any other.
      {"\"icon\"", nullptr, "", "{\"App\":{" + app + ",\"icon\":{\"2\":\"Two\"}}}"},
  };
  for (const Case& c : cases) {
    Fresh();
    const std::string dir = MakeScan("2024-03-04 09-30-00");
    WriteFile(dir + "1.json", first);
    WriteFile(dir + "2.json",
              std::string("{\"VID\":2,\"References\":{\"Severity\":") + c.severity +
                  ",\"Category\":\"OS\",\"Title\":\"Two\"},\"DetectedProducts\":[{\"Product\":"
                  "\"App\",\"Icon\":\"b.png\",\"Product Path\":\"/q\"}]}");
    if (c.patched) WriteFile(dir + "patched.json", c.patched);
    // The expected report takes its sequence number as an argument, because the same scan is
    // checked first as the only scan and then as the second newest.
    const auto expected = [&c](const char* sequence) {
      return std::string("{\"ScanTime\":\"0\",\"Sequence\":\"") + sequence + "\"" +
             (c.products.empty() ? std::string() : ",\"Products\":" + c.products) + "}";
    };
    EXPECT_EQ(Report(1, "", c.severity_filter), expected("1")) << c.severity << c.severity_filter;
    // The same scan as the second of several.
    MakeScan("2024-03-05 09-30-00");
    EXPECT_EQ(kApi.GetAllVulnerabilitiesLastNScans(3, "", c.severity_filter),
              "{\"Scans\":[{\"ScanTime\":\"0\",\"Sequence\":\"1\"}," + expected("2") + "]}")
        << c.severity << c.severity_filter;
  }
}

// Reports run from newest to oldest. Asking for 3 gives two reports, 9 gives all three, and any n
// of 1 or below gives none.
TEST(ReportLastNScans, HoldsNMinusOneNewestReports) {
  Fresh();
  MakeScan("2024-01-01 00-00-00", "{\"Start Time\":1}");
  MakeScan("2024-02-01 00-00-00", "{\"Start Time\":2}");
  MakeScan("2024-03-01 00-00-00", "{\"Start Time\":3}");
  EXPECT_EQ(kApi.GetAllVulnerabilitiesLastNScans(3, "", ""),
            "{\"Scans\":[{\"ScanTime\":\"3\",\"Sequence\":\"1\"},"
            "{\"ScanTime\":\"2\",\"Sequence\":\"2\"}]}");
  EXPECT_EQ(kApi.GetAllVulnerabilitiesLastNScans(9, "", ""),
            "{\"Scans\":[{\"ScanTime\":\"3\",\"Sequence\":\"1\"},"
            "{\"ScanTime\":\"2\",\"Sequence\":\"2\"},{\"ScanTime\":\"1\",\"Sequence\":\"3\"}]}");
  for (int n : {1, 0, -4}) EXPECT_EQ(kApi.GetAllVulnerabilitiesLastNScans(n, "", ""), "{\"Scans\":[]}");
}

}  // namespace
