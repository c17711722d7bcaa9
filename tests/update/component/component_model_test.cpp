/*
 * These tests check the update component model: zero-padded version text, the component error
 * category, the identity fields a component class derives from its object ID, and staging received
 * data into a per-component work directory under /tmp/.velkarin/update. `Probe` is a component
 * defined only for these tests, so the model is exercised apart from any real component. The
 * `Staging` fixture wipes the client's temporary directory before and after each test. Those tests
 * cover replacing earlier data, exact bytes, empty data, and errors reported in the generic
 * category. They also cover the object-list component that `NewComponent` returns for its ID.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "component/error.h"
#include "component/factory.h"
#include "component/object_id.h"
#include "component/stage.h"
#include "component/version.h"
#include "component/work_dir.h"
#include "component/zove.h"
#include "support/component_staging.h"
#include "support/error_category.h"
#include "support/files.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;

// A component class of this test alone, so the model is exercised apart from any real one.
class Probe final : public ComponentImpl<Probe> {
 public:
  // The ID is sliced into fields: "12345678" is the firmware, "PRBE" the type, "012" the category
  // and "34" the group, as the accessor checks below expect.
  static constexpr Identity kIdentity{"12345678PRBE01234", "Probe Component", "probe.bin",
                                      kFeatureComponent};
  static ComponentVersion Version(const std::string& path) {
    // An empty path yields 1.2.3 and any other path 4.5.6, so tests can tell which branch ran.
    return path.empty() ? ComponentVersion{1, 2, 3} : ComponentVersion{4, 5, 6};
  }
  static std::string ZRVVersion(const std::string& path) { return "zrv:" + path; }
  static bool Enabled() { return true; }
  void AddData(const fs::path& received, std::error_code& ec) override {
    Stage<Probe>("probe.bin", received, ec);
  }
  void Install(std::error_code& ec) override { ec.clear(); }
};

// `LeftPad` pads with zeros up to the width and never truncates: 123456 at width 5 stays six
// digits.
TEST(ComponentVersionText, PadsWithoutCutting) {
  EXPECT_EQ("00007", LeftPad(7, 5));
  EXPECT_EQ("123456", LeftPad(123456, 5));
  EXPECT_EQ("0", LeftPad(0, 0));
  EXPECT_EQ("4294967295", LeftPad(4294967295u, 3));
  // Both numbers are padded to five digits, for example 1 and 8 give 00001.00008, and the same
  // suffix follows.
  EXPECT_EQ("00000.00000-9999999999", GenerateZRVVersion(0, 0));
  EXPECT_EQ("00001.00008-9999999999", GenerateZRVVersion(1, 8));
  EXPECT_EQ("123456.00007-9999999999", GenerateZRVVersion(123456, 7));
}

TEST(ComponentErrorCategory, NamesAndMessages) {
  // The five messages cover codes 0 to 4, so 5 and -1 lie just outside the named range.
  test_support::ExpectCategory(error::component_category, "component", {
      "no error",
      "failed to load engine",
      "bad signature file",
      "bad signature delta file",
      "failed to apply delta patch",
  }, {5, -1});
  EXPECT_EQ("bad signature file", std::error_code(2, error::component_category()).message());
}

TEST(ComponentModel, InterfaceComesFromTheClassTexts) {
  std::shared_ptr<const Component> c = std::make_shared<Probe>();
  EXPECT_EQ("12345678", c->GetFirmware());
  EXPECT_EQ("Probe Component", c->GetName());
  EXPECT_EQ("PRBE", c->GetType());
  EXPECT_EQ("012", c->GetCategory());
  EXPECT_EQ("34", c->GetGroup());
  EXPECT_EQ(2u, c->GetVersion("").minor);
  // "/x" is non-empty, so this is 4.5.6 and the build part is 6.
  EXPECT_EQ(6u, c->GetVersion("/x").build);
  EXPECT_EQ("zrv:", c->GetZRVVersion(""));
  EXPECT_TRUE(c->GetEnabled());
  EXPECT_EQ("12345678PRBE01234", ObjectID<Probe>());
  EXPECT_EQ(fs::path("/tmp/.velkarin/update"), WorkDirRoot());
  EXPECT_EQ(fs::path("/tmp/.velkarin/update/12345678PRBE01234"), WorkDir<Probe>());
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all("/tmp/.velkarin", ec);
    // A leftover directory from an earlier run would skew every staging result, so failure to
    // remove it stops the test.
    ASSERT_FALSE(ec) << ec.message();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all("/tmp/.velkarin", ec);
  }
  const fs::path file_ = WorkDir<Probe>() / "probe.bin";
};

TEST_F(Staging, CreatesTheWorkAreaAndKeepsOnlyTheLastData) {
  Probe probe;
  // The error starts set, to show that a successful `AddData` clears it.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  probe.AddData(test_support::Received("A"), ec);
  ASSERT_FALSE(ec) << ec.message();
  // A cleared error code reports the system category.
  EXPECT_EQ(&std::system_category(), &ec.category());
  EXPECT_EQ("A", ReadFile(file_));

  // A stray file from an earlier run is gone too: the work directory is emptied, not merged.
  std::ofstream(WorkDir<Probe>() / "stale") << "old";
  probe.AddData(test_support::Received("BC"), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ("BC", ReadFile(file_));
  EXPECT_FALSE(fs::exists(WorkDir<Probe>() / "stale"));
}

TEST_F(Staging, WritesEveryByteAndEmptyData) {
  Probe probe;
  std::error_code ec;
  // The length is given explicitly so the embedded NUL bytes are kept.
  const std::string binary("\0a\0\xff\0", 5);
  probe.AddData(test_support::Received(binary), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(binary, ReadFile(file_));

  std::string large(3 * 1024 * 1024 + 17, '\0');
  // Multiplying by 131 and truncating to char gives varied bytes, so misplaced or dropped chunks
  // change the content.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131);
  probe.AddData(test_support::Received(large), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(large, ReadFile(file_));

  // Empty data still leaves a regular file, of size zero.
  probe.AddData(test_support::Received(""), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(fs::is_regular_file(file_));
  EXPECT_EQ(0u, fs::file_size(file_));
}

TEST_F(Staging, UnusableWorkAreaIsAGenericError) {
  // The client's temporary directory is a plain file, so no work directory can be made in it.
  std::ofstream("/tmp/.velkarin") << "not a directory";
  Probe probe;
  std::error_code ec;
  probe.AddData(test_support::Received("data"), ec);
  ASSERT_TRUE(ec);
  // Only the category is checked here, not which errno value the failed directory creation
  // produced.
  EXPECT_EQ(&std::generic_category(), &ec.category());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(Staging, UnopenableFileIsAGenericError) {
  std::error_code ec;
  // The subdirectory in the file name does not exist, so opening the file fails with ENOENT.
  StageData(WorkDir<Probe>(), "missing-dir/probe.bin", test_support::Received("data"), ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(&std::generic_category(), &ec.category());
  EXPECT_EQ(ENOENT, ec.value());
}

TEST_F(Staging, ShortWriteIsAnErrorAndLeavesNoFile) {
  // A file size limit makes the kernel refuse the write part-way, as a full disk would.
  test_support::FileSizeLimit limit(4096);
  ASSERT_TRUE(limit.ok());

  std::error_code ec;
  StageBytes<Probe>(std::string(10000, 'x'), ec);

  // The limit is lifted before the checks below, so no later step runs under the 4096-byte cap.
  ASSERT_TRUE(limit.Lift());
  ASSERT_TRUE(ec);
  EXPECT_EQ(&std::generic_category(), &ec.category());
  EXPECT_EQ(EFBIG, ec.value());
  EXPECT_FALSE(fs::exists(file_));
  // The partly written file is removed, leaving the work directory empty.
  EXPECT_TRUE(fs::is_empty(WorkDir<Probe>()));
}

TEST_F(Staging, ObjectListStoresItsDataAndInstallsNothing) {
  auto c = NewComponent("01000000ZOVE00000");
  ASSERT_TRUE(c);
  // The three unsigned parts sum to zero, which means every part is zero.
  EXPECT_EQ(0u, c->GetVersion("").major + c->GetVersion("").minor + c->GetVersion("").build);
  EXPECT_EQ("", c->GetZRVVersion(""));
  std::error_code ec = std::make_error_code(std::errc::io_error);
  // Installing with nothing staged succeeds and clears the preset error.
  c->Install(ec);  // nothing staged yet
  EXPECT_FALSE(ec);
  c->AddData(test_support::Received("first"), ec);
  ASSERT_FALSE(ec);
  c->AddData(test_support::Received(std::string("sec\0nd", 6)), ec);
  ASSERT_FALSE(ec);
  c->Install(ec);
  EXPECT_FALSE(ec);
  // Only the second data remains, NUL byte included, because each `AddData` replaces what was
  // staged before.
  EXPECT_EQ(std::string("sec\0nd", 6),
            ReadFile("/tmp/.velkarin/update/01000000ZOVE00000/zove.info"));
}

}  // namespace
}  // namespace update::component
