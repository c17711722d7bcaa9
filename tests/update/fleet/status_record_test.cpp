// The status record: its JSON against the schema shipped in schema/, read back as written,
// the outcome's bookkeeping, the file at its real path (root's, 0644, a link or another user's
// file refused, a link replaced and never followed), and writers killed at any moment leaving
// the old record or the new one. Runs in the sandbox.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/schema.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "error.h"
#include "fleet/status_record.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace status = update::status;
using update::schedule::Seconds;

constexpr Seconds kT = 1797154212;  // 2026-12-13T09:30:12Z
const std::string kDir = "/var/lib/velkarin";
const std::string kPath = status::kRecordPath;

status::Record Sample() {
  status::Record r;
  r.start = kT;
  r.end = kT + 42;
  r.outcome = status::kInstallFailed;
  r.failure = {"component", 3, "staged file \"x\" is not valid"};
  r.server = "[2001:db8::1]:443";
  r.transport = "tls";
  r.proxy = "socks5 proxy.example:1080";
  r.bytes_received = 123456789012ull;
  r.last_success = kT - 3600;
  r.failed_runs = 2;
  r.components = {{"07002000VVDB04000", "AV Main Signature", "00001.00008-9999999999", kT, ""},
                  {"07002000VVEN04100", "AV Engine", "", 0, "no space left on device"}};
  r.servers = {{"127.0.0.1:8080", kT + 3600, 1}, {"192.0.2.1:80", 0, 0}};
  return r;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void ExpectValid(const std::string& json) {
  rapidjson::Document schema_doc;
  schema_doc.Parse(Slurp(test_support::SourceDir() + "/schema/update-status.schema.json").c_str());
  ASSERT_FALSE(schema_doc.HasParseError());
  rapidjson::SchemaDocument schema(schema_doc);
  rapidjson::SchemaValidator validator(schema);
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  ASSERT_FALSE(doc.HasParseError()) << json;
  EXPECT_TRUE(doc.Accept(validator)) << json << "\nfails at "
                                     << validator.GetInvalidSchemaKeyword();
}

TEST(StatusRecord, JsonFollowsTheSchemaAndReadsBack) {
  status::Record fresh;
  fresh.outcome = status::kUpToDate;
  for (const status::Record& r : {Sample(), fresh}) {
    const std::string json = status::ToJson(r);
    ExpectValid(json);
    status::Record back;
    ASSERT_TRUE(status::FromJson(json, back)) << json;
    EXPECT_EQ(status::ToJson(back), json);
  }
  // Every outcome the record names is one the schema lists.
  for (const char* outcome : {status::kUpdated, status::kUpToDate, status::kServersFailed,
                              status::kInstallFailed, status::kAlreadyRunning,
                              status::kStartupFailed, status::kAskedToWait,
                              status::kInterrupted}) {
    status::Record r = Sample();
    r.outcome = outcome;
    ExpectValid(status::ToJson(r));
  }
  const std::string json = status::ToJson(Sample());
  EXPECT_NE(json.find("\"last_success\": \"2026-12-13T08:30:12Z\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"last_install\": null"), std::string::npos) << json;
}

TEST(StatusRecord, WhatIsNoRecordIsRefused) {
  const std::string good = status::ToJson(Sample());
  const char* bad[] = {
      "", "[]", "{}", "not json",
      R"({"schema_version": 2})",
  };
  for (const char* text : bad) {
    status::Record r = Sample();
    r.outcome = "unchanged";
    EXPECT_FALSE(status::FromJson(text, r)) << text;
    EXPECT_EQ(r.outcome, "unchanged");
  }
  std::string broken = good;
  broken.replace(broken.find("2026-12-13T08:30:12Z"), 20, "yesterday");
  status::Record r;
  EXPECT_FALSE(status::FromJson(broken, r));
}

// The record's times are read as strictly as the signed documents' (base::ParseUtcTime): a time
// in any other form than the one the record writes is no time, and a record with one is no
// record.
TEST(StatusRecord, TimesInAnyOtherFormAreRefused) {
  const std::string good = status::ToJson(Sample());
  const char* written = "2026-12-13T08:30:12Z";
  const char* others[] = {
      "2026-12-13T8:30:12Z",   " 2026-12-13T08:30:12Z", "2026-12-13T08:30:12",
      "2026-02-30T08:30:12Z",  "2026-12-13T08:30:60Z",  "1969-12-31T23:59:58Z",
      "2026-12-13t08:30:12z",  "2026-12-13T08:30:12+00:00",
  };
  status::Record r;
  ASSERT_TRUE(status::FromJson(good, r));
  for (const char* other : others) {
    std::string text = good;
    text.replace(text.find(written), std::strlen(written), other);
    EXPECT_FALSE(status::FromJson(text, r)) << other;
  }
}

// The record is read by the one strict reader: a record with anything after it, nesting past 64
// levels or a name twice is no record.
TEST(StatusRecord, WhatTheStrictReaderRefusesIsNoRecord) {
  const std::string good = status::ToJson(Sample());
  const std::string open = good.substr(0, good.rfind('}'));
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a NUL and more after it", good + std::string("\0{}", 3)},
      {"nesting past 64 levels",
       open + ",\"x\":" + std::string(64, '[') + std::string(64, ']') + "}"},
      {"a name twice", open + ",\"outcome\":\"updated\"}"},
  };
  status::Record r;
  ASSERT_TRUE(status::FromJson(good, r));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status::Record back = Sample();
    back.outcome = "unchanged";
    EXPECT_FALSE(status::FromJson(c.text, back));
    EXPECT_EQ(back.outcome, "unchanged");
  }
}

TEST(StatusRecord, ConcludeCountsFailedRunsAndKeepsTheLastSuccess) {
  status::Record r = Sample();
  status::Conclude(r, status::kServersFailed,
                   make_error_code(update::error::Code::asked_to_wait), kT + 100, kT + 160);
  EXPECT_EQ(r.failed_runs, 3u);
  EXPECT_EQ(r.last_success, kT - 3600);
  EXPECT_EQ(r.start, kT + 100);
  EXPECT_EQ(r.end, kT + 160);
  EXPECT_EQ(r.failure.category, "update");
  EXPECT_EQ(r.failure.code, 105);
  EXPECT_EQ(r.failure.message, "server asks to wait");
  status::Conclude(r, status::kUpToDate, {}, kT + 200, kT + 230);
  EXPECT_EQ(r.failed_runs, 0u);
  EXPECT_EQ(r.last_success, kT + 230);
  EXPECT_TRUE(r.failure.message.empty());
  status::Conclude(r, status::kAlreadyRunning, {}, kT + 300, kT + 300);
  EXPECT_EQ(r.failed_runs, 1u);
  EXPECT_EQ(r.last_success, kT + 230);
  // A run SIGTERM stopped is a failed one, and says why.
  status::Conclude(r, status::kInterrupted,
                   make_error_code(update::error::Code::interrupted), kT + 400, kT + 410);
  EXPECT_EQ(r.failed_runs, 2u);
  EXPECT_EQ(r.last_success, kT + 230);
  EXPECT_EQ(r.outcome, "interrupted");
  EXPECT_EQ(r.failure.code, 108);
  EXPECT_EQ(r.failure.message, "run stopped by SIGTERM");
}

TEST(StatusRecord, StoredWaitsAreCutToADayFromNow) {
  constexpr Seconds kYear = 365 * 86400;
  status::Record r;
  r.servers = {{"a:1", kT + 3 * kYear, 1},
               {"b:2", kT + 10 * kYear, 4},
               {"c:3", kT + 86400, 1},  // a day ahead: as stored
               {"d:4", kT + 86401, 1},
               {"e:5", 0, 0}};
  status::BoundWaits(r, kT);
  EXPECT_EQ(r.servers[0].not_before, kT + 86400);
  EXPECT_EQ(r.servers[1].not_before, kT + 86400);
  EXPECT_EQ(r.servers[1].failures, 4u);
  EXPECT_EQ(r.servers[2].not_before, kT + 86400);
  EXPECT_EQ(r.servers[3].not_before, kT + 86400);
  EXPECT_EQ(r.servers[4].not_before, 0);
}

class StatusRecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test_support::Shell("rm -rf " + kDir + " && mkdir -p -m 0755 " + kDir), 0);
  }
};

TEST_F(StatusRecordFile, WrittenWholeAsRootsAndReadBack) {
  const mode_t old_mask = umask(077);  // what the parent left does not matter
  std::error_code ec;
  status::Write(kPath, Sample(), ec);
  umask(old_mask);
  ASSERT_FALSE(ec) << ec.message();
  struct stat st {};
  ASSERT_EQ(lstat(kPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  status::Record back;
  status::Read(kPath, back, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(status::ToJson(back), status::ToJson(Sample()));
  // Nothing is left beside it.
  EXPECT_EQ(test_support::Shell("test $(ls -A " + kDir + " | wc -l) -eq 1"), 0);
}

TEST_F(StatusRecordFile, LinksAndOtherUsersFilesAreRefused) {
  const std::string good = status::ToJson(Sample());
  struct Case {
    const char* name;
    std::string setup;
    std::errc read;
  };
  const Case cases[] = {
      {"absent", "true", std::errc::no_such_file_or_directory},
      {"link to a record", "echo '" + good + "' > /tmp/elsewhere.json && ln -s /tmp/elsewhere.json " + kPath,
       std::errc::operation_not_permitted},
      {"another user's file", "echo '" + good + "' > " + kPath + " && chown 65534 " + kPath,
       std::errc::operation_not_permitted},
      {"writable by others", "echo '" + good + "' > " + kPath + " && chmod 0666 " + kPath,
       std::errc::operation_not_permitted},
      {"a second hard link", "echo '" + good + "' > " + kPath + " && chmod 0644 " + kPath +
           " && ln " + kPath + " " + kDir + "/second-name",
       std::errc::operation_not_permitted},
      {"a directory", "mkdir " + kPath, std::errc::operation_not_permitted},
      {"broken", "echo '{' > " + kPath + " && chmod 0644 " + kPath, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(test_support::Shell(c.setup), 0);
    status::Record r;
    std::error_code ec;
    status::Read(kPath, r, ec);
    EXPECT_EQ(ec, c.read) << ec.message();
  }
  // A link at the path is replaced by the record, and what it pointed to stays as it was.
  SetUp();
  ASSERT_EQ(test_support::Shell("echo target > /tmp/target && ln -s /tmp/target " + kPath), 0);
  std::error_code ec;
  status::Write(kPath, Sample(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(Slurp("/tmp/target"), "target\n");
  struct stat st {};
  ASSERT_EQ(lstat(kPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A directory that is a link, or another user's, gets no record.
  for (const std::string& setup :
       {"rm -rf " + kDir + " && mkdir -p /tmp/fake && ln -s /tmp/fake " + kDir,
        "chown 65534 " + kDir}) {
    SetUp();
    ASSERT_EQ(test_support::Shell(setup), 0);
    status::Write(kPath, Sample(), ec);
    EXPECT_EQ(ec, std::errc::operation_not_permitted) << setup;
  }
  EXPECT_NE(access("/tmp/fake/update-status.json", F_OK), 0);
}

// Writers killed at every moment of their work: what stands at the path is always a whole
// record, the one before or the one being written.
TEST_F(StatusRecordFile, KilledWritersLeaveTheOldRecordOrTheNew) {
  std::error_code ec;
  status::Write(kPath, Sample(), ec);
  ASSERT_FALSE(ec);
  for (int round = 0; round < 200; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      status::Record r = Sample();
      for (int i = 0;; ++i) {
        r.failed_runs = static_cast<unsigned>(i);
        r.components.resize(static_cast<std::size_t>(i % 50) + 1, r.components[0]);
        std::error_code child_ec;
        status::Write(kPath, r, child_ec);
      }
    }
    usleep(static_cast<useconds_t>(200 + (round * 37) % 3000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    status::Record r;
    status::Read(kPath, r, ec);
    ASSERT_FALSE(ec) << "round " << round << ": " << ec.message();
  }
  // The temporary files of killed writers are hidden names beside it, never the record.
  EXPECT_EQ(test_support::Shell("ls -A " + kDir + " | grep -v '^update-status.json$' | "
                                "grep -v '^.tmp-update-status-json-' | grep -q ."),
            1);
}

}  // namespace
