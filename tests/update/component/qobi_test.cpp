/*
 * Tests for QOBI server lists. `GetEntries` reads lines of '|'-separated Key=value items into
 * entries, each with an address, a port that defaults to "80" and a zone that defaults to 0, and
 * orders them by nearness to the local time zone. A line it cannot read logs one EROR line.
 * Reading stops at a byte bound and a line bound, and each overrun logs one WARN line; heap use
 * and bytes read stay small. The fixture empties the staging tree and its own directory and pins
 * TZ to UTC0 before each test, then undoes all of it afterwards.
 */
#include "component/qobi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "component/factory.h"
#include "support/files.h"
#include "support/heap_peak.h"
#include "support/log_file.h"

namespace update::component {

using Entry = QOBI::Entry;

// Found by argument lookup, so they live in the namespace of Entry.
bool operator<(const Entry& a, const Entry& b) {
  // std::tie compares the three fields in order, which gives `std::sort` one fixed order, so two
  // lists with the same entries sort to equal vectors.
  return std::tie(a.address, a.port, a.timezone) < std::tie(b.address, b.port, b.timezone);
}
// `EXPECT_EQ` on entry vectors compares element by element through this operator.
bool operator==(const Entry& a, const Entry& b) {
  return std::tie(a.address, a.port, a.timezone) == std::tie(b.address, b.port, b.timezone);
}
// Without this, gtest prints a failing `Entry` as raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{\"" << e.address << "\", \"" << e.port << "\", " << e.timezone << "}";
}

namespace {

namespace fs = std::filesystem;

void SetLocalZone(const char* tz) {
  // `tzset` makes the C library read TZ again. Without it, the previous zone could still decide
  // the order of the entries.
  setenv("TZ", tz, 1);
  tzset();
}

class QobiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all("/tmp/.velkarin", ec);
    fs::create_directories(dir_, ec);
    ASSERT_FALSE(ec) << ec.message();
    // A fixed UTC0 keeps the order of the entries from depending on the host's zone.
    SetLocalZone("UTC0");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all("/tmp/.velkarin", ec);
    fs::remove_all(dir_, ec);
    unsetenv("TZ");
    tzset();
  }
  std::string Write(const std::string& text) {
    const fs::path path = dir_ / "list.conf";
    // Every call writes to the same path and truncates it, so each list fully replaces the one
    // before.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }
  std::vector<Entry> Read(const std::string& text) {
    // The code starts at zero, so any nonzero value afterwards was set by `GetEntries`.
    std::error_code ec(0, std::system_category());
    auto entries = QOBI::GetEntries(ec, Write(text));
    EXPECT_FALSE(ec) << ec.message();
    return entries;
  }
  // `count` copies of `line`.
  static std::string Lines(const std::string& line, size_t count) {
    std::string text;
    // With 4,000,000 lines of 21 bytes, the text is 84 MB. Reserving it once avoids repeated
    // regrowth.
    text.reserve(line.size() * count);
    for (size_t i = 0; i < count; ++i) text += line;
    return text;
  }
  const fs::path dir_ = fs::path("/tmp/qobi-test");
};

TEST_F(QobiTest, ReadsEveryLineRule) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Entry> expected;
    size_t invalid_lines = 0;
  } cases[] = {
      {"address, port and zone", "Address=192.0.2.1:8890|TimeZone=-5\n",
       {{"192.0.2.1", "8890", -5}}},
      {"no port, last line without LF", "Address=192.0.2.1|TimeZone=3", {{"192.0.2.1", "80", 3}}},
      {"CR CR LF", "Address=:443\r\r\nAddress=b|TimeZone=2\r\n", {{"", "443", 0}, {"b", "80", 2}}},
      {"port holds further colons", "Address=host:1:2", {{"host", "1:2", 0}}},
      {"IPv6 address and port", "Address=[2001:db8::1]:443|TimeZone=1",
       {{"2001:db8::1", "443", 1}}},
      {"IPv6 address alone", "Address=[::1]", {{"::1", "80", 0}}},
      // Brackets that do not close before the end or ":port" do not make the IPv6 form.
      {"unclosed bracket", "Address=[::1", {{"[", ":1", 0}}},
      {"text after the bracket", "Address=[::1]443", {{"[", ":1]443", 0}}},
      {"empty port", "Address=host:|TimeZone=1", {{"host", "", 1}}},
      {"zone with plus", "Address=h|TimeZone=+8", {{"h", "80", 8}}},
      {"fractional zone", "Address=h|TimeZone=5.5", {{"h", "80", 5}}},
      {"zone with blanks before", "TimeZone= \t-7|Address=h", {{"h", "80", -7}}},
      {"zone without digits", "Address=h|TimeZone=abc", {{"h", "80", 0}}},
      {"zone sign alone", "Address=h|TimeZone=-", {{"h", "80", 0}}},
      {"zone missing", "Address=h", {{"h", "80", 0}}},
      {"zone beyond 32 bits", "Address=h|TimeZone=99999999999", {{"h", "80", 2147483647}}},
      {"duplicate key, later wins", "Address=a:1|Address=b:2", {{"b", "2", 0}}},
      {"value holding =", "Address=x=y:5", {{"x=y", "5", 0}}},
      {"blanks kept", "Address= h :7", {{" h ", "7", 0}}},
      {"trailing bar", "Address=a:1|", {{"a", "1", 0}}},
      {"item without =", "Address=a:1|junk\nAddress=c", {{"c", "80", 0}}, 1},
      {"empty item", "Address=a:1||TimeZone=2\nAddress=c", {{"c", "80", 0}}, 1},
      {"bar at the start", "|Address=a:1\nAddress=c", {{"c", "80", 0}}, 1},
      {"no address", "TimeZone=4\nAddress=\nAddress=c", {{"c", "80", 0}}},
      {"keys are case-sensitive", "address=a:1|ADDRESS=b\nAddress=c", {{"c", "80", 0}}},
      {"other keys ignored", "Name=n|Address=c:9|Weight=3", {{"c", "9", 0}}},
      {"empty lines", "\n\r\n\r\r\nAddress=c\n\n", {{"c", "80", 0}}},
      {"empty file", "", {}},
      {"NUL inside a value", std::string("Address=a\0b:1", 13), {{std::string("a\0b", 3), "1", 0}}},
  };
  test_support::LogFile log("/tmp/component-test.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log before each case makes the counts below cover only this case's read.
    log.Clear();
    auto got = Read(c.text);
    const auto errors = log.Matching("Error parsing QOBI line: invalid package parameters");
    EXPECT_EQ(c.invalid_lines, errors.size());
    for (const auto& line : errors) EXPECT_NE(std::string::npos, line.find("EROR")) << line;
    // Every line logged is one of the errors counted above, so reading valid lines logs nothing.
    EXPECT_EQ(c.invalid_lines, log.Lines().size());
    auto want = c.expected;
    // The entries come back ordered by zone distance, not in file order. Sorting both sides
    // compares them as sets.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
  }
}

TEST_F(QobiTest, OrdersByDistanceToTheLocalZone) {
  const struct {
    const char* tz;  // POSIX form: the sign is the other way round from the offset
    std::vector<int> zones;
    std::vector<std::vector<int>> groups;  // expected order; a group's members tie
  } cases[] = {
      {"XXX-1", {9, 0, 1, -5}, {{1}, {0}, {-5}, {9}}},
      {"XXX-5:30", {5, 6, -5, 12, 4}, {{5}, {4, 6}, {12}, {-5}}},
      {"XXX+3:30", {-3, -4, 0, 3, -2}, {{-3}, {-4, -2}, {0}, {3}}},
      {"XXX+5", {5, -5, 0, -6}, {{-5}, {-6}, {0}, {5}}},
      {"UTC0", {-12, 12, 0, 3, -3}, {{0}, {-3, 3}, {-12, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    SetLocalZone(c.tz);
    std::string text;
    for (int z : c.zones) text += "Address=s" + std::to_string(z) + "|TimeZone=" + std::to_string(z) + "\n";
    const auto got = Read(text);
    ASSERT_EQ(c.zones.size(), got.size());
    size_t i = 0;
    for (const auto& group : c.groups) {
      std::vector<int> seen;
      // The order within a tied group is not fixed, so each group is sorted before it is compared.
      for (size_t k = 0; k < group.size(); ++k) seen.push_back(got[i++].timezone);
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(group, seen);
    }
  }
}

TEST_F(QobiTest, MissingFileIsENOENTAndNoEntries) {
  std::error_code ec(0, std::system_category());
  auto entries = QOBI::GetEntries(ec, (dir_ / "absent.conf").string());
  EXPECT_TRUE(entries.empty());
  // A missing file gives ENOENT in the generic category, not the system one, and no entries.
  EXPECT_EQ(std::error_code(ENOENT, std::generic_category()), ec);

  auto c = NewComponent("00000000QOBI00000");
  ASSERT_TRUE(c);
  test_support::LogFile log("/tmp/component-test.log");
  // Install fails the same way and logs nothing.
  c->Install(ec);
  EXPECT_EQ(std::error_code(ENOENT, std::generic_category()), ec);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(QobiTest, StagesReadsBackAndInstalls) {
  auto c = NewComponent("00000000QOBI00000");
  ASSERT_TRUE(c);
  EXPECT_EQ("QOBI Server List", c->GetName());
  EXPECT_EQ("", c->GetZRVVersion(""));
  EXPECT_EQ(0u, c->GetVersion("").major);
  std::error_code ec;
  // This first list is replaced by the second one: the staged file ends up holding only `data`.
  c->AddData(test_support::Received("Address=old:1\n"), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string data = "Address=192.0.2.1:8890|TimeZone=-5\r\nAddress=192.0.2.2|TimeZone=0";
  c->AddData(test_support::Received(data), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::ifstream in("/tmp/.velkarin/update/00000000QOBI00000/qobi.conf", std::ios::binary);
  EXPECT_EQ(data, std::string(std::istreambuf_iterator<char>(in), {}));

  ec.assign(0, std::system_category());
  // With an empty path, `GetEntries` reads the staged list. Under UTC0, the zone 0 entry comes
  // before the zone -5 one.
  const auto entries = QOBI::GetEntries(ec, "");
  ASSERT_FALSE(ec);
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ((Entry{"192.0.2.2", "80", 0}), entries[0]);
  EXPECT_EQ((Entry{"192.0.2.1", "8890", -5}), entries[1]);

  test_support::LogFile log("/tmp/component-test.log");
  // Install logs one INFO line per entry, tagged "qobi", in the order of the entries.
  c->Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  const auto lines = log.Matching("Got QOBI server entry: ");
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("INFO"));
  EXPECT_NE(std::string::npos, lines[0].find("qobi"));
  EXPECT_NE(std::string::npos, lines[0].find("Got QOBI server entry: 192.0.2.2:80 (tz: 0)"));
  EXPECT_NE(std::string::npos, lines[1].find("Got QOBI server entry: 192.0.2.1:8890 (tz: -5)"));
  // The list stays staged as received, the one file of its work directory.
  EXPECT_EQ(data, test_support::ReadFile("/tmp/.velkarin/update/00000000QOBI00000/qobi.conf"));
  EXPECT_EQ(std::vector<std::string>{"qobi.conf"},
            test_support::NamesIn("/tmp/.velkarin/update/00000000QOBI00000"));
}

// The list is a peer's: of it only the lines that end within its first bytes are read, and of
// those only the first that are not empty, valid or not. What lies past either bound is dropped,
// with one line that says how much.
TEST_F(QobiTest, ListPastTheBoundsIsDroppedWithOneLineEach) {
  // The bounds as a peer meets them, written out: a test that took them from the code would
  // pass whatever they were.
  constexpr size_t kSize = 64 * 1024;
  constexpr size_t kLines = 256;
  const std::string line = "Address=h|TimeZone=0\n";  // 21 bytes
  const std::string bad = "junk\n";
  // A line of 300 bytes, as long as a real one may be.
  const std::string long_line = "Address=h|Note=" + std::string(284, 'n') + "\n";
  ASSERT_EQ(long_line.size(), 300u);
  // The text is 65,526 newlines followed by the 10 bytes "Address=h\n", so it ends exactly at byte
  // 65,536.
  const std::string full = std::string(kSize - 10, '\n') + "Address=h\n";  // ends at the bound
  const struct {
    const char* name;
    std::string text;
    size_t entries;
    size_t invalid_lines;
    size_t dropped_bytes;
    size_t dropped_lines;
  } cases[] = {
      {"at the line bound", Lines(line, kLines), kLines, 0, 0, 0},
      {"past the line bound", Lines(line, kLines + 44), kLines, 0, 0, 44},
      {"empty lines do not count", Lines("\n\r\n" + line, kLines + 1), kLines, 0, 0, 1},
      {"invalid lines count", Lines(bad, kLines) + Lines(line, 3), 0, kLines, 0, 3},
      {"long lines past the size bound", Lines(long_line, 1000), kSize / 300, 0,
       (1000 - kSize / 300) * 300, 0},
      {"last line ends at the size bound", full + line, 1, 0, line.size(), 0},
      {"last line one byte past", full.substr(0, kSize - 1) + "h\n" + line, 0, 0,
       11 + line.size(), 0},
      {"one line longer than the bound", "Address=" + std::string(kSize, 'h'), 0, 0,
       kSize + 8, 0},
      {"4,000,000 lines", Lines(line, 4000000), kLines, 0, (4000000 - kSize / 21) * 21,
       kSize / 21 - kLines},
  };
  test_support::LogFile log("/tmp/component-test.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    EXPECT_EQ(c.entries, Read(c.text).size());
    EXPECT_EQ(c.invalid_lines, log.Matching("Error parsing QOBI line: ").size());
    std::vector<std::string> warnings;
    for (const auto& l : log.Lines()) {
      // Cutting at "Dropped" strips the level and prefix, leaving the message alone to compare.
      if (l.find("WARN") != std::string::npos) warnings.push_back(l.substr(l.find("Dropped")));
    }
    std::vector<std::string> expected;
    if (c.dropped_bytes != 0) {
      expected.push_back("Dropped server list lines past its first " + std::to_string(kSize) +
                         " bytes: " + std::to_string(c.dropped_bytes) + " bytes");
    }
    if (c.dropped_lines != 0) {
      expected.push_back("Dropped server list lines past the first " + std::to_string(kLines) +
                         " of the list: " + std::to_string(c.dropped_lines));
    }
    EXPECT_EQ(expected, warnings);
  }
}

// What reading a list costs stays within a small fixed amount whatever the list holds: the
// bytes read, the entries kept and one line at a time. A bound on either ten times larger
// could not stay below this.
TEST_F(QobiTest, HeapPeakStaysSmallWhateverTheList) {
  // The 160 KiB ceiling on heap growth holds whatever size the list has.
  constexpr size_t kCeiling = 160 * 1024;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"4,000,000 short lines", Lines("Address=10.3.3.3:80|TimeZone=1\n", 4000000)},
      {"one line of 32,000,000 bytes", "Address=" + std::string(32000000, 'h')},
      {"lines of 4,000 pairs", Lines(Lines("k=v|", 4000) + "Address=h\n", 1000)},
  };
  test_support::LogFile log("/tmp/component-test.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.text);
    std::error_code ec(0, std::system_category());
    test_support::HeapPeak peak;
    QOBI::GetEntries(ec, path);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_LE(peak.Growth(), kCeiling);
  }
}

// The bytes read from /proc/self/io: what this process has read through system calls so far.
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  // Pairs are read until "rchar:", whose value counts all bytes read through read-type calls,
  // files and pipes alike.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A list as large as any object is read only as far as its bound: what lies past it is counted,
// not read through.
TEST_F(QobiTest, ListPastTheBoundIsCountedNotRead) {
  constexpr size_t kSize = 64 * 1024;
  constexpr size_t kListSize = 256u << 20;
  const std::string line = "Address=h|TimeZone=0\n";  // 21 bytes
  const std::string path = (dir_ / "large.conf").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A block holds 3,120 lines, 65,520 bytes. The file grows in whole blocks until it is at least
    // 256 MiB, so its real size is taken from `file_size`.
    const std::string block = Lines(line, 64 * 1024 / line.size());
    for (size_t done = 0; done < kListSize; done += block.size()) out << block;
    ASSERT_TRUE(out.flush());
  }
  const uint64_t size = fs::file_size(path);
  // 65,520 bytes: the whole lines that end within the bound. Everything after them is reported as
  // dropped.
  const size_t kept = kSize / line.size() * line.size();
  test_support::LogFile log("/tmp/component-test.log");
  std::error_code ec(0, std::system_category());
  const uint64_t before = BytesRead();
  const auto entries = QOBI::GetEntries(ec, path);
  const uint64_t read = BytesRead() - before;
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(256u, entries.size());
  // At most 1 MiB is read from a file of 256 MiB or more, so the rest must be counted without
  // being read.
  EXPECT_LE(read, uint64_t{1} << 20);
  EXPECT_EQ(1u, log.Matching("Dropped server list lines past its first 65536 bytes: " +
                             std::to_string(size - kept) + " bytes")
                    .size());
}

// A list that cannot tell its size (a pipe) has the bytes past its bound counted as it is read.
TEST_F(QobiTest, PipePastTheBoundIsCountedAsRead) {
  const std::string path = (dir_ / "pipe.conf").string();
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  const std::string line = "Address=h|TimeZone=0\n";  // 21 bytes
  const std::string list = Lines(line, 10000);
  // Opening a FIFO blocks until both ends are open, so the writer runs on its own thread. The
  // 210,000 bytes only finish writing if the reader reads on to the end, and `join` waits for
  // that.
  std::thread writer([&] { std::ofstream(path, std::ios::binary) << list; });
  test_support::LogFile log("/tmp/component-test.log");
  std::error_code ec(0, std::system_category());
  const auto entries = QOBI::GetEntries(ec, path);
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(256u, entries.size());
  // 65,520 bytes are kept, so 144,480 of the 210,000 are reported as dropped.
  const size_t kept = 65536 / line.size() * line.size();
  EXPECT_EQ(1u, log.Matching("Dropped server list lines past its first 65536 bytes: " +
                             std::to_string(list.size() - kept) + " bytes")
                    .size());
}

}  // namespace
}  // namespace update::component
