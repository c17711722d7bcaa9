// What reading and installing a SaaS application list may hold: a list of any size is read in
// fixed memory, and the parse's own bounds refuse a list that would make it hold more.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "component/error.h"
#include "component/icdb.h"
#include "component/work_dir.h"
#include "icdb_file.h"
#include "support/address_space.h"
#include "support/component_staging.h"
#include "support/files.h"
#include "support/log_file.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

const fs::path kInstalled = "/opt/velkarin/icdb";
const fs::path kTemp = "/opt/velkarin/icdb-temp";
const std::string kPrevious = R"({"metaInfo":{"version":"1.2"},"apps":["old"]})";
const std::string kMeta = R"({"metaInfo":{"version":"3.27","releaseDate":"2024-01-02"},)";

// The bounds as a peer meets them, written out: a test that took them from the code would pass
// whatever they were.
constexpr size_t kString = 1024 * 1024;
constexpr size_t kDepth = 256 * 1024;

std::string Repeat(const std::string& piece, size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

class IcdbBoundsTest : public test_support::StagingTest {
 protected:
  IcdbBoundsTest()
      : StagingTest("/tmp/icdb-bounds-test", "icdb", {{kInstalled, kTemp}}, kPrevious) {}

  // head, then `count` copies of piece, then tail, written without holding the whole file.
  std::string StageLarge(const std::string& head, const std::string& piece, size_t count,
                         const std::string& tail) const {
    const fs::path path = dir_ / "large";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    const std::string block = Repeat(piece, 64 * 1024 / piece.size() + 1);
    const size_t per_block = block.size() / piece.size();
    for (size_t done = 0; done < count; done += per_block) {
      const size_t n = std::min(per_block, count - done);
      out.write(block.data(), static_cast<std::streamsize>(n * piece.size()));
    }
    out << tail;
    EXPECT_TRUE(out.flush()) << path;
    return path.string();
  }
};

// Lists at each bound and one step past it, through the three functions of the list file.
TEST_F(IcdbBoundsTest, StringsAndNestingPastTheirBoundsAreRefused) {
  // The root object is one of the levels open at once.
  const std::string nested_at = std::string(kDepth - 1, '[') + std::string(kDepth - 1, ']');
  const struct {
    const char* name;
    std::string content;
    bool within;
  } cases[] = {
      {"string at the bound", kMeta + R"("s":")" + std::string(kString, 'x') + "\"}", true},
      {"string one byte past", kMeta + R"("s":")" + std::string(kString + 1, 'x') + "\"}", false},
      {"escapes count as written", kMeta + R"("s":")" + Repeat("\\n", kString / 2) + "\"}", true},
      {"escape past the bound",
       kMeta + R"("s":")" + std::string(kString - 1, 'x') + "\\n\"}", false},
      {"key one byte past", kMeta + "\"" + std::string(kString + 1, 'k') + "\":1}", false},
      {"version string past the bound",
       R"({"metaInfo":{"version":"3.)" + std::string(kString, '7') + "\"}}", false},
      {"nesting at the bound", "{\"metaInfo\":{\"version\":\"3.27\"},\"n\":" + nested_at + "}",
       true},
      {"nesting one level past",
       "{\"metaInfo\":{\"version\":\"3.27\"},\"n\":[" + nested_at + "]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::WriteFile(kInstalled, kPrevious);
    const std::string staged = Staged(c.content);

    EXPECT_EQ(c.within, base::icdb::Verify(staged.c_str()));
    base::icdb::Metadata md;
    EXPECT_EQ(c.within, base::icdb::GetMetadata(md, staged));
    EXPECT_EQ(c.within ? 3 : 0, md.major);
    EXPECT_EQ(c.within ? 27 : 0, md.minor);

    EXPECT_EQ(c.within, base::icdb::Install(staged.c_str()));
    // Compared whole but not printed: a megabyte would bury the message.
    const std::string installed = ReadFile(kInstalled);
    EXPECT_TRUE((c.within ? c.content : kPrevious) == installed)
        << "installed " << installed.size() << " bytes, staged " << c.content.size();
    EXPECT_FALSE(fs::exists(kTemp));
  }
}

// The component says why it refuses a list past the bounds: the string's bound is the list
// file's, the nesting's the strict reader's (64 levels), which says too why a list that is
// merely broken is refused.
TEST_F(IcdbBoundsTest, ComponentSaysItRefusedAListPastTheBounds) {
  const std::string string_line =
      "Refused SaaS application list: a string longer than 1048576 bytes or more than 262144 "
      "levels of nesting";
  const struct {
    const char* name;
    std::string content;
    std::string line;
  } cases[] = {
      {"long string", kMeta + R"("s":")" + std::string(kString + 1, 'x') + "\"}", string_line},
      {"deep nesting", std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'),
       "Refused SaaS application list: nested deeper than 64 levels at byte 64"},
      {"broken", kMeta + R"("s":"x")",
       "Refused SaaS application list: not JSON: Missing a comma or '}' after an object "
       "member. at byte 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::WriteFile(kInstalled, kPrevious);
    const test_support::LogFile log("/tmp/component-test.log");
    std::error_code ec;
    ASSERT_NO_FATAL_FAILURE(test_support::TakeAndInstall<ICDB>(c.content, log, ec));
    EXPECT_EQ(std::error_code(2, error::component_category()), ec);
    const auto refused = log.Matching(c.line);
    EXPECT_EQ(1u, refused.size()) << (log.Lines().empty() ? "" : log.Lines()[0]);
    for (const auto& l : refused) EXPECT_NE(std::string::npos, l.find("EROR")) << l;
    EXPECT_EQ(1u, log.Lines().size()) << (log.Lines().empty() ? "" : log.Lines()[0]);
    EXPECT_EQ(kPrevious, ReadFile(kInstalled));
    EXPECT_TRUE(c.content == ReadFile(WorkDir<ICDB>() / "icdb"));
    EXPECT_FALSE(fs::exists(kTemp));
  }
}

// Lists far larger than the memory the child may take: the whole list of short strings is read
// and installed byte for byte; one long string, deep nesting or trailing junk past the
// document cost no more.
TEST_F(IcdbBoundsTest, ListsOfAnySizeAreReadInFixedMemory) {
  constexpr size_t kSize = 128u << 20;
  constexpr size_t kHeadroom = 32u << 20;
  const std::string entry = R"({"name":"app","domains":["a.example","b.example"]},)";
  const struct {
    const char* name;
    std::string head, piece;
    size_t count;
    std::string tail;
    bool one_document;
    bool installs;
    uint64_t installed_size;  // when it installs; 0: the whole staged file
  } cases[] = {
      {"many short entries", kMeta + R"("apps":[)", entry, kSize / entry.size(), "{}]}", true,
       true, 0},
      {"one long string", kMeta + R"("s":")", "x", kSize, "\"}", false, false, 0},
      {"deep nesting", kMeta + R"("n":)", "[", kSize, "", false, false, 0},
      {"junk after the document", kMeta + "\"a\":1}\n", "junk ", kSize / 5, "", false, true,
       kMeta.size() + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::WriteFile(kInstalled, kPrevious);
    const std::string staged = StageLarge(c.head, c.piece, c.count, c.tail);
    const uint64_t staged_size = fs::file_size(staged);
    ASSERT_GT(staged_size, kSize - 1024);

    const std::string ended = test_support::RunWithinAddressSpace(kHeadroom, [&] {
      if (base::icdb::Verify(staged.c_str()) != c.one_document) return 1;
      base::icdb::Metadata md;
      const bool has_metadata = base::icdb::GetMetadata(md, staged);
      if (has_metadata != c.one_document) return 2;
      if (has_metadata && (md.major != 3 || md.minor != 27 || md.release_date != "2024-01-02")) {
        return 3;
      }
      if (base::icdb::Install(staged.c_str()) != c.installs) return 4;
      return 0;
    });
    EXPECT_EQ("exit 0", ended);

    std::error_code ec;
    const uint64_t installed = fs::file_size(kInstalled, ec);
    if (!c.installs) {
      EXPECT_EQ(kPrevious, ReadFile(kInstalled));
    } else if (c.installed_size != 0) {
      EXPECT_EQ(c.installed_size, installed);
      EXPECT_EQ(kMeta + "\"a\":1}\n", ReadFile(kInstalled));
    } else {
      EXPECT_EQ(staged_size, installed);
      std::ifstream a(staged, std::ios::binary);
      std::ifstream b(kInstalled, std::ios::binary);
      using Bytes = std::istreambuf_iterator<char>;
      EXPECT_TRUE(std::equal(Bytes(a), Bytes(), Bytes(b), Bytes()));
    }
    EXPECT_FALSE(fs::exists(kTemp));
    fs::remove(staged, ec);
  }
}

}  // namespace
}  // namespace update::component
