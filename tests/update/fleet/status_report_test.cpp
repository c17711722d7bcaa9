// `update --status` on records of the test's own: the monitoring verdict by the age of the last
// success against the warning and critical ages, and the record in plain words.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "fleet/status_report.h"

namespace {

namespace status = update::status;
using update::schedule::Seconds;

constexpr Seconds kNow = 1797154212;  // 2026-12-13T09:30:12Z

TEST(StatusReport, VerdictByTheAgeOfTheLastSuccess) {
  struct Case {
    Seconds last_success;  // 0: never
    std::int64_t warning, critical;
    status::Verdict verdict;
  };
  const Case cases[] = {
      {kNow - 60, 0, 0, status::kOK},
      {kNow - 3 * 3600 + 1, 0, 0, status::kOK},
      {kNow - 3 * 3600, 0, 0, status::kWarning},
      {kNow - 24 * 3600 + 1, 0, 0, status::kWarning},
      {kNow - 24 * 3600, 0, 0, status::kCritical},
      {0, 0, 0, status::kCritical},
      {kNow - 120, 100, 1000, status::kWarning},
      {kNow - 1000, 100, 1000, status::kCritical},
      {kNow - 99, 100, 1000, status::kOK},
  };
  for (const auto& c : cases) {
    status::Record r;
    r.last_success = c.last_success;
    EXPECT_EQ(status::Judge(r, kNow, c.warning, c.critical), c.verdict)
        << "age " << kNow - c.last_success << ", warning " << c.warning;
  }
}

TEST(StatusReport, PlainWords) {
  status::Record r;
  r.start = kNow - 3700;
  r.end = kNow - 3650;
  r.outcome = status::kServersFailed;
  r.failure = {"system", 111, "Connection refused"};
  r.last_success = kNow - 2 * 3600 - 300;
  r.failed_runs = 2;
  r.components = {{"07002000VVDB04000", "AV Main Signature", "00001.00008-9999999999",
                   kNow - 86400, ""}};
  r.servers = {{"127.0.0.1:80", kNow + 600, 1}, {"127.0.0.1:81", kNow - 1, 1}};
  std::ostringstream out;
  status::Describe(out, r, status::kOK, kNow, 0, 0);
  EXPECT_EQ(out.str(),
            "OK: last successful update 2 h 5 min ago, last run servers_failed | "
            "last_success_age=7500s;10800;86400;0 failed_runs=2;;;0\n"
            "Last run: 2026-12-13T08:28:32Z to 2026-12-13T08:29:22Z, outcome servers_failed\n"
            "Failure: Connection refused (system 111)\n"
            "Last success: 2026-12-13T07:25:12Z\n"
            "Failed runs in a row: 2\n"
            "Component AV Main Signature (07002000VVDB04000): version 00001.00008-9999999999, "
            "installed 2026-12-12T09:30:12Z\n"
            "Server 127.0.0.1:80 asks to wait until 2026-12-13T09:40:12Z\n");
}

// The record is a file: its texts reach the terminal of whoever reads the report escaped as the
// log escapes them, each on its line.
TEST(StatusReport, TextsOfTheRecordAreEscaped) {
  status::Record r;
  r.outcome = status::kInstallFailed;
  r.failure = {"comp\x1b[2Jonent", 2, "bell\a and \xc2\x9b" "31m"};
  r.server = "evil\xe2\x80\xae" "example:80";
  r.failed_runs = 3;
  r.transport = "tls\r\nFailed runs in a row: 0";
  r.proxy = "none\x9b";
  r.components = {{"07002000VVDB04000", "AV \x1b]0;title\a Signature",
                   "1.2\xe2\x80\xae", kNow - 60, "refused \x1b[31mred\xe2\x80\xa8"}};
  r.servers = {{"host\x07:80", kNow + 600, 1}};
  std::ostringstream out;
  status::Describe(out, r, status::kCritical, kNow, 0, 0);
  const std::string text = out.str();
  for (const char* raw : {"\x1b", "\a", "\x9b", "\xe2\x80\xae", "\xe2\x80\xa8", "\r"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << "raw " << raw << " in\n" << text;
  }
  for (const char* shown : {
           "Failure: bell\\x07 and \\xc2\\x9b31m (comp\\x1b[2Jonent 2)\n",
           "Server: evil\\xe2\\x80\\xaeexample:80 over tls\\r\\nFailed runs in a row: 0, "
           "proxy none\\x9b, 0 bytes received\n",
           "Component AV \\x1b]0;title\\x07 Signature (07002000VVDB04000): version "
           "1.2\\xe2\\x80\\xae, installed 2026-12-13T09:29:12Z, last error: refused "
           "\\x1b[31mred\\xe2\\x80\\xa8\n",
           "Server host\\x07:80 asks to wait until 2026-12-13T09:40:12Z\n"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\nnot in\n" << text;
  }
  // The forged line stays on the line of the text that carried it.
  EXPECT_EQ(text.find("\nFailed runs in a row: 0"), std::string::npos) << text;
}

TEST(StatusReport, PerformanceDataAsThePluginGuidelinesGiveIt) {
  struct Case {
    Seconds last_success;  // 0: never
    unsigned failed_runs;
    std::int64_t warning, critical;
    const char* perf;
  };
  const Case cases[] = {
      {kNow - 11520, 3, 0, 0, "last_success_age=11520s;10800;86400;0 failed_runs=3;;;0"},
      {kNow - 60, 0, 300, 3600, "last_success_age=60s;300;3600;0 failed_runs=0;;;0"},
      {kNow, 0, 0, 500, "last_success_age=0s;10800;500;0 failed_runs=0;;;0"},
      // A success stamped ahead of this clock is no negative age.
      {kNow + 90, 0, 0, 0, "last_success_age=0s;10800;86400;0 failed_runs=0;;;0"},
      // No success on record: its age cannot be determined.
      {0, 7, 0, 0, "last_success_age=U;10800;86400;0 failed_runs=7;;;0"},
  };
  for (const auto& c : cases) {
    status::Record r;
    r.last_success = c.last_success;
    r.failed_runs = c.failed_runs;
    r.outcome = status::kInterrupted;
    EXPECT_EQ(status::PerfData(r, kNow, c.warning, c.critical), c.perf);
    // On the first line, after the text and a '|', and nowhere else.
    std::ostringstream out;
    status::Describe(out, r, status::Judge(r, kNow, c.warning, c.critical), kNow, c.warning,
                     c.critical);
    const std::string text = out.str();
    const std::string first = text.substr(0, text.find('\n'));
    ASSERT_GE(first.size(), std::strlen(c.perf) + 3) << first;
    EXPECT_EQ(first.substr(first.size() - std::strlen(c.perf) - 3), std::string(" | ") + c.perf);
    EXPECT_EQ(text.find('|'), first.size() - std::strlen(c.perf) - 2) << text;
  }
}

}  // namespace
