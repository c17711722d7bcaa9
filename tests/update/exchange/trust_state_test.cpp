// The kept trust state at real paths in the sandbox: what is saved reads back, root-owned 0644,
// and a file or folder that is a link, foreign-owned, writable by others or not a state this
// program wrote is refused: nothing is read from it and nothing written through it.
#include "exchange/trust_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/captured_log.h"
#include "support/files.h"
#include "support/trust_state_sample.h"
#include "trust/error.h"

namespace {

using namespace update::trust;
using update::IsTrustStateTemp;
using update::LoadTrustState;
using update::SaveTrustState;

TrustState Sample() { return test_support::SampleTrustState(); }

class TrustStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("trust_state.");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    path_ = dir_ + "/trust.json";
    test_support::ClearLog();
  }
  void TearDown() override { test_support::RemoveAll(dir_); }

  std::string dir_, path_;
};

TEST_F(TrustStateTest, SavedStateReadsBackRootOwned0644) {
  std::error_code ec;
  SaveTrustState(path_, Sample(), ec);
  ASSERT_FALSE(ec) << ec.message() << test_support::LogText();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const TrustState back = LoadTrustState(path_);
  ASSERT_TRUE(back.has_root);
  EXPECT_EQ(back.root.payload, Sample().root.payload);
  ASSERT_EQ(back.root.signatures.size(), 1u);
  EXPECT_EQ(back.root.signatures[0].bytes, Sample().root.signatures[0].bytes);
  EXPECT_EQ(back.release_version, 12u);
  EXPECT_EQ(back.response_time, 1797000000);
  // Replaced whole: no temporary file stays beside it.
  std::error_code again;
  SaveTrustState(path_, Sample(), again);
  EXPECT_FALSE(again);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().string(), path_);
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// The file holds the state's text and nothing else: what trust::StateText makes, byte for byte.
TEST_F(TrustStateTest, TheFileHoldsTheStatesTextAlone) {
  std::error_code ec;
  SaveTrustState(path_, Sample(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(test_support::ReadFile(path_), StateText(Sample()));
}

// A file past the state's bound is not read at all, however it begins.
TEST_F(TrustStateTest, AStateLargerThanItsBoundIsNotRead) {
  std::error_code ec;
  SaveTrustState(path_, Sample(), ec);
  ASSERT_FALSE(ec);
  std::string text = test_support::ReadFile(path_);
  text.resize(kMaxStateSize + 1, ' ');
  ASSERT_TRUE(test_support::WriteFile(path_, text));
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  const TrustState state = LoadTrustState(path_);
  EXPECT_FALSE(state.has_root);
  EXPECT_NE(test_support::LogText().find("Refused trust state " + path_ + ": larger than " +
                                         std::to_string(kMaxStateSize) + " bytes"),
            std::string::npos)
      << test_support::LogText();
}

// What a writer killed before its rename leaves, and nothing else, is taken for a temporary of
// the state: the writer's own name, and the name earlier builds gave it.
TEST(TrustStateTemp, OnlyAWritersTemporaryNames) {
  const struct {
    const char* entry;
    bool temp;
  } cases[] = {
      {".tmp-trust-json-AbC123", true},
      {"trust.json.AbC123", true},
      {"trust.json", false},
      {"trust.json.AbC12", false},
      {"trust.json.AbC1234", false},
      {"trust.json.AbC12-", false},
      {"trust.json.aside-AbC123", false},
      {".tmp-trust-json-AbC12", false},
      {".tmp-update-status-json-AbC123", false},
      {"other.json.AbC123", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrustStateTemp(c.entry, "trust.json"), c.temp) << c.entry;
  }
}

TEST_F(TrustStateTest, MissingStateIsEmptyWithoutALine) {
  const TrustState state = LoadTrustState(path_);
  EXPECT_FALSE(state.has_root);
  EXPECT_EQ(state.release_version, 0u);
  EXPECT_EQ(test_support::LogText(), "");
}

TEST_F(TrustStateTest, RefusedPathsAreNeitherReadNorWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& path)> arrange;
    // The refusal's line: "Refused trust state PATH: WHY", PATH the folder's or the file's.
    bool folder;
    std::string why;
    bool save_refused;
  } cases[] = {
      {"the file is a link",
       [](const std::string& dir, const std::string& path) {
         ASSERT_TRUE(test_support::WriteFile(dir + "/elsewhere", "{}"));
         ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);
       },
       false, std::make_error_code(std::errc::too_many_symbolic_link_levels).message(), true},
      {"the file is another user's",
       [](const std::string&, const std::string& path) {
         std::error_code ec;
         SaveTrustState(path, Sample(), ec);
         ASSERT_FALSE(ec);
         ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
       },
       false, "it is another user's", true},
      {"the file is writable by others",
       [](const std::string&, const std::string& path) {
         std::error_code ec;
         SaveTrustState(path, Sample(), ec);
         ASSERT_FALSE(ec);
         ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
       },
       false, "others may write to it", true},
      {"the file has a second hard link",
       [](const std::string& dir, const std::string& path) {
         std::error_code ec;
         SaveTrustState(path, Sample(), ec);
         ASSERT_FALSE(ec);
         ASSERT_EQ(::link(path.c_str(), (dir + "/second-name").c_str()), 0);
       },
       false, "it has more than one hard link", true},
      {"the folder is writable by others",
       [](const std::string& dir, const std::string& path) {
         std::error_code ec;
         SaveTrustState(path, Sample(), ec);
         ASSERT_FALSE(ec);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       true, "others may write to it", true},
      {"the file is no state this program wrote",
       [](const std::string&, const std::string& path) {
         ASSERT_TRUE(test_support::WriteFile(path, R"({"root":"zz","release_version":1})"));
         ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
       },
       false, "not a state this program wrote", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(dir_, path_);
    const TrustState state = LoadTrustState(path_);
    EXPECT_FALSE(state.has_root);
    EXPECT_EQ(state.release_version, 0u);
    const std::string line = "Refused trust state " + (c.folder ? dir_ : path_) + ": " + c.why;
    EXPECT_NE(test_support::LogText().find(line), std::string::npos) << test_support::LogText();
    if (!c.save_refused) continue;
    struct stat before {};
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    std::error_code ec;
    SaveTrustState(path_, Sample(), ec);
    EXPECT_EQ(ec, error::make_error_code(error::Code::state));
    struct stat after {};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
  }
}

// The state is read by the one strict reader: a state this program wrote with anything after
// it, a byte-order mark before it or nesting past 64 levels in it is not used.
TEST_F(TrustStateTest, AStateThatIsNoStrictJsonIsNotUsed) {
  std::error_code ec;
  SaveTrustState(path_, Sample(), ec);
  ASSERT_FALSE(ec);
  const std::string saved = test_support::ReadFile(path_);
  ASSERT_EQ(saved.back(), '}');
  const struct {
    const char* name;
    std::string text;
    const char* line;
  } cases[] = {
      {"a NUL and more after it", saved + std::string("\0{}", 3), "a NUL byte at byte "},
      {"a byte-order mark", "\xEF\xBB\xBF" + saved, "it begins with a byte-order mark"},
      {"nesting past 64 levels",
       saved.substr(0, saved.size() - 1) + ",\"x\":" + std::string(64, '[') +
           std::string(64, ']') + "}",
       "nested deeper than 64 levels at byte "},
      {"a name twice", saved.substr(0, saved.size() - 1) + ",\"release_version\":99}",
       "a member name appears twice at byte "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    ASSERT_TRUE(test_support::WriteFile(path_, c.text));
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    const TrustState state = LoadTrustState(path_);
    EXPECT_FALSE(state.has_root);
    EXPECT_EQ(state.release_version, 0u);
    EXPECT_NE(test_support::LogText().find(std::string("Refused trust state: ") + c.line),
              std::string::npos)
        << test_support::LogText();
  }
}

}  // namespace
