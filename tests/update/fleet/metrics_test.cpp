// The metrics text made of a status record: every series, the info metric's labels escaped, the
// signatures' age only when signatures were installed; and the same text checked by the real
// promtool (scripts/install-deps installs it); the file written only into a folder reached
// without a link, and the temporary files of killed writers removed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "c_ptr.h"
#include "fleet/metrics.h"
#include "support/files.h"

namespace {

namespace status = update::status;

constexpr update::schedule::Seconds kT = 1797154212;

TEST(Metrics, EverySeriesOfTheRecord) {
  status::Record r;
  r.end = kT;
  r.last_success = kT - 7200;
  r.outcome = status::kServersFailed;
  r.failed_runs = 2;
  r.components = {
      {"00000000QOBI00000", "QOBI Server List", "", kT - 60, ""},
      {"07002000VVDB04000", "AV \"Main\" Signature\\", "00001.00008-9999999999", kT - 5000, ""},
      {"07002000VVDB05300", "AV Extended Signature", "00001.00002-9999999999", kT - 4000, "x"},
  };
  const std::string text = update::metrics::Text(r);
  EXPECT_EQ(text,
            "# HELP velkarin_update_last_success_timestamp_seconds Time of the last successful "
            "update run (0: none on record).\n"
            "# TYPE velkarin_update_last_success_timestamp_seconds gauge\n"
            "velkarin_update_last_success_timestamp_seconds 1797147012\n"
            "# HELP velkarin_update_last_run_timestamp_seconds Time the last update run ended.\n"
            "# TYPE velkarin_update_last_run_timestamp_seconds gauge\n"
            "velkarin_update_last_run_timestamp_seconds 1797154212\n"
            "# HELP velkarin_update_outcome Outcome of the last update run: 1 for the outcome it "
            "had, 0 for the others.\n"
            "# TYPE velkarin_update_outcome gauge\n"
            "velkarin_update_outcome{outcome=\"updated\"} 0\n"
            "velkarin_update_outcome{outcome=\"up_to_date\"} 0\n"
            "velkarin_update_outcome{outcome=\"servers_failed\"} 1\n"
            "velkarin_update_outcome{outcome=\"install_failed\"} 0\n"
            "velkarin_update_outcome{outcome=\"already_running\"} 0\n"
            "velkarin_update_outcome{outcome=\"startup_failed\"} 0\n"
            "velkarin_update_outcome{outcome=\"asked_to_wait\"} 0\n"
            "velkarin_update_outcome{outcome=\"interrupted\"} 0\n"
            "# HELP velkarin_update_failed_runs Update runs that failed in a row.\n"
            "# TYPE velkarin_update_failed_runs gauge\n"
            "velkarin_update_failed_runs 2\n"
            "# HELP velkarin_update_component_info Installed version of each component the "
            "update runs have brought.\n"
            "# TYPE velkarin_update_component_info gauge\n"
            "velkarin_update_component_info{id=\"00000000QOBI00000\",name=\"QOBI Server List\","
            "version=\"\"} 1\n"
            "velkarin_update_component_info{id=\"07002000VVDB04000\",name=\"AV \\\"Main\\\" "
            "Signature\\\\\",version=\"00001.00008-9999999999\"} 1\n"
            "velkarin_update_component_info{id=\"07002000VVDB05300\",name=\"AV Extended "
            "Signature\",version=\"00001.00002-9999999999\"} 1\n"
            "# HELP velkarin_update_signatures_age_seconds Age of the newest installed "
            "signatures when the last update run ended.\n"
            "# TYPE velkarin_update_signatures_age_seconds gauge\n"
            "velkarin_update_signatures_age_seconds 4000\n");
  // A run SIGTERM stopped has its own series.
  r.outcome = status::kInterrupted;
  const std::string stopped = update::metrics::Text(r);
  EXPECT_NE(stopped.find("velkarin_update_outcome{outcome=\"interrupted\"} 1\n"),
            std::string::npos);
  EXPECT_NE(stopped.find("velkarin_update_outcome{outcome=\"servers_failed\"} 0\n"),
            std::string::npos);
  // No signatures ever installed: no age at all, rather than a made-up one.
  r.components.resize(1);
  EXPECT_EQ(update::metrics::Text(r).find("signatures_age"), std::string::npos);
}

TEST(Metrics, PromtoolAcceptsTheText) {
  base::PipePtr check(popen("promtool check metrics >/dev/null 2>&1", "w"));
  ASSERT_NE(check, nullptr);
  status::Record r;
  r.outcome = status::kUpdated;
  r.components = {{"07002000VVDB04000", "AV \"Main\"\nSignature", "1", kT, ""}};
  const std::string text = update::metrics::Text(r);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), check.get()), text.size());
  // Closed here, for the command's exit status.
  const int status = pclose(check.release());
  EXPECT_EQ(status, 0) << text;
}

// The collector's folder often belongs to its own user, who can put a link at its name or at a
// parent's: the write does not follow it, and the folder behind gets nothing.
TEST(Metrics, WrittenOnlyWhereNoLinkLeads) {
  const std::string dir = test_support::MakeTempDir("metrics.");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(test_support::Shell("cd " + dir + " && mkdir -p real && ln -s real link && "
                                "ln -s . parent-link"),
            0);
  status::Record r;
  r.outcome = status::kUpToDate;
  for (const std::string& path : {dir + "/link", dir + "/parent-link/real"}) {
    std::error_code ec;
    update::metrics::Write(path, r, ec);
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels) << path << ": " << ec.message();
  }
  EXPECT_EQ(test_support::ShellOutput("ls -A " + dir + "/real"), "");
  std::error_code ec;
  update::metrics::Write(dir + "/real", r, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(test_support::ReadFile(dir + "/real/velkarin_update.prom"), update::metrics::Text(r));
  test_support::RemoveAll(dir);
}

TEST(Metrics, LeftoversOfKilledWritersGo) {
  const std::string dir = test_support::MakeTempDir("metrics.");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(test_support::Shell("cd " + dir + " && touch .tmp-velkarin_update-prom-Ab12Cd "
                                ".tmp-velkarin_update-prom-Ab12C velkarin_update.prom "
                                ".tmp-other-prom-Ab12Cd"),
            0);
  update::metrics::RemoveLeftovers(dir);
  EXPECT_EQ(test_support::ShellOutput("cd " + dir + " && ls -A | tr '\\n' ' '"),
            ".tmp-other-prom-Ab12Cd .tmp-velkarin_update-prom-Ab12C velkarin_update.prom ");
  test_support::RemoveAll(dir);
}

}  // namespace
