// The installed components' versions as the floor of a response's objects: how an object's
// header version and a component's installed version text are read and compared, and what a
// response with an older object gets.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "exchange/installed_floor.h"
#include "support/captured_log.h"
#include "trust/error.h"

namespace {

using update::FloorVerdict;

// An object header version: major and minor (five digits each), five more characters, then
// the group and the category of the object ID.
std::string ObjectVersion(const std::string& major_minor) {
  return major_minor + "00000" + "00" + "041";
}

TEST(InstalledFloor, JudgesObjectVersionAgainstInstalledText) {
  struct Case {
    std::string object;
    std::string installed;
    FloorVerdict verdict;
  };
  const Case cases[] = {
      {ObjectVersion("0000600257"), "00006.00258-9999999999", FloorVerdict::kBelow},
      {ObjectVersion("0000599999"), "00006.00000-9999999999", FloorVerdict::kBelow},
      {ObjectVersion("0000600258"), "00006.00258-9999999999", FloorVerdict::kAtOrAbove},
      {ObjectVersion("0000600259"), "00006.00258-9999999999", FloorVerdict::kAtOrAbove},
      {ObjectVersion("0000700000"), "00006.00258-9999999999", FloorVerdict::kAtOrAbove},
      // The minor is a number, not text: 10 is above 9 however it is padded.
      {ObjectVersion("0000100010"), "1.9-9999999999", FloorVerdict::kAtOrAbove},
      {ObjectVersion("0000100008"), "1.9", FloorVerdict::kBelow},
      // A major past five digits is written whole by the installed side.
      {ObjectVersion("9999999999"), "100000.00000-9999999999", FloorVerdict::kBelow},
      // No floor: nothing installed (no text, or zeros) or a text that names no version.
      {ObjectVersion("0000000000"), "", FloorVerdict::kNoFloor},
      {ObjectVersion("0000000000"), "00000.00000-9999999999", FloorVerdict::kNoFloor},
      {"garbage", "00000.00000-9999999999", FloorVerdict::kNoFloor},
      {ObjectVersion("0000000000"), "6-258", FloorVerdict::kNoFloor},
      {ObjectVersion("0000000000"), "x6.258-9", FloorVerdict::kNoFloor},
      {ObjectVersion("0000000000"), "12345678901.1-9", FloorVerdict::kNoFloor},
      // A floor, and an object version that holds no major and minor.
      {"00006002", "00006.00258-9999999999", FloorVerdict::kUnreadable},
      {ObjectVersion("00006 0258"), "00006.00258-9999999999", FloorVerdict::kUnreadable},
      {ObjectVersion("+0006-0258"), "00006.00258-9999999999", FloorVerdict::kUnreadable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::JudgeAgainstInstalled(c.object, c.installed), c.verdict)
        << c.object << " against " << c.installed;
  }
}

update::trust::Entry Entry(const std::string& id, const std::string& version) {
  update::trust::Entry entry;
  entry.id = id;
  entry.version = version;
  return entry;
}

TEST(InstalledFloor, OneOlderObjectRefusesTheResponseWithALine) {
  const std::map<std::string, std::string> installed = {
      {"07002000VVEN04100", "00006.00258-9999999999"},
      {"07002000VVDB04000", "00001.00001-9999999999"},
  };
  const auto lookup = [&](const std::string& id) {
    const auto it = installed.find(id);
    return it == installed.end() ? std::string() : it->second;
  };
  struct Case {
    const char* name;
    std::vector<update::trust::Entry> objects;
    std::string line;  // empty: passes
  };
  const std::string older = ObjectVersion("0000500001");
  const std::vector<Case> cases = {
      {"all at or above",
       {Entry("07002000VVDB04000", ObjectVersion("0000100001")),
        Entry("07002000VVEN04100", ObjectVersion("0000600258")),
        Entry("00000000QOBI00000", "00000000000000000000")},
       ""},
      {"no response objects", {}, ""},
      {"an older engine behind a newer signature",
       {Entry("07002000VVDB04000", ObjectVersion("0000100002")),
        Entry("07002000VVEN04100", older)},
       "Refused package: object 07002000VVEN04100 version " + older +
           " is older than the installed version 00006.00258-9999999999"},
      {"an engine version that is no number",
       {Entry("07002000VVEN04100", "abcdefghijklmno00041")},
       "Refused package: object 07002000VVEN04100 version abcdefghijklmno00041 cannot be "
       "compared with the installed version 00006.00258-9999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    std::error_code ec = update::trust::error::Code::state;
    update::CheckInstalledFloor(c.objects, lookup, ec);
    if (c.line.empty()) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      EXPECT_EQ(ec, update::trust::error::Code::rollback);
      EXPECT_TRUE(test_support::Logged(3, "installed_floor", c.line)) << test_support::LogText();
    }
  }
}

// A signed entry's ID and version are the signer's texts: a NUL byte, a control byte or a
// quotation mark in them is written escaped, and nothing after it is lost from the line.
TEST(InstalledFloor, TheLineHoldsTheEntrysTextsEscapedAndWhole) {
  const auto lookup = [](const std::string&) { return std::string("00006.00258-9999999999"); };
  using namespace std::string_literals;
  struct Case {
    const char* name;
    update::trust::Entry entry;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"an older version with a NUL in the ID",
       Entry("07002000\0VEN04100"s, ObjectVersion("0000500001")),
       "Refused package: object 07002000\\x00VEN04100 version " + ObjectVersion("0000500001") +
           " is older than the installed version 00006.00258-9999999999"},
      {"a version that is no number, with a NUL and an escape byte in it",
       Entry("07002000VVEN04100", "0000\0\x1b[31m\"x\"00000041"s),
       "Refused package: object 07002000VVEN04100 version 0000\\x00\\x1b[31m\\x22x\\x2200000041 "
       "cannot be compared with the installed version 00006.00258-9999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    std::error_code ec;
    update::CheckInstalledFloor({c.entry}, lookup, ec);
    EXPECT_EQ(ec, update::trust::error::Code::rollback);
    EXPECT_TRUE(test_support::Logged(3, "installed_floor", c.line)) << test_support::LogText();
  }
}

TEST(InstalledFloor, EachIdIsAskedOnce) {
  int asked = 0;
  const auto lookup = [&](const std::string&) {
    ++asked;
    return std::string("00001.00001-9999999999");
  };
  std::vector<update::trust::Entry> objects(
      50, Entry("07002000VVDB04000", ObjectVersion("0000100002")));
  std::error_code ec;
  update::CheckInstalledFloor(objects, lookup, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(asked, 1);
}

}  // namespace
