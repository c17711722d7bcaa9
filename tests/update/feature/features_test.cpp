/*
 * Checks the feature probes against two fixtures: install_programs sets which program names count
 * as installed, and ConfigStandIn serves configuration sections by number in a given mode. ask_all
 * then queries each feature's static Installed and Enabled and returns the answers in a fixed
 * order, which the tests compare against tables. Both fixtures must be set before each ask_all,
 * since every answer depends on them. EPC reads as installed and enabled in every case here,
 * whatever is installed or served.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "feature/features.h"
#include "support/config_stand_in.h"

namespace {

using namespace update::feature;
using test_support::ConfigStandIn;
using test_support::install_programs;

// Defines equality so EXPECT_EQ can compare whole vectors of answers.
struct Answer {
  bool installed, enabled;
  bool operator==(const Answer& o) const { return installed == o.installed && enabled == o.enabled; }
};

// Lets gtest print a mismatched answer as both flags instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{installed " << a.installed << ", enabled " << a.enabled << "}";
}

// What the client attributes ask, feature by feature, in their order; Enabled() only when
// installed. The slow fetches (a missing service waits out its time-out) run side by side.
std::vector<Answer> ask_all() {
  using Fn = bool (*)();
  // The order here fixes the order of ask_all's result and must match the AV VULN EPC USBMON
  // SSLVPN IPSECVPN ZTNA column of every expectation.
  const std::pair<Fn, Fn> table[] = {
      {AV::Installed, AV::Enabled},           {VulnScan::Installed, VulnScan::Enabled},
      {EndpointControl::Installed, EndpointControl::Enabled},
      {USBMonitor::Installed, USBMonitor::Enabled}, {SSLVPN::Installed, SSLVPN::Enabled},
      {IPSECVPN::Installed, IPSECVPN::Enabled},     {ZTNA::Installed, ZTNA::Enabled}};
  std::vector<std::future<Answer>> pending;
  for (const auto& f : table)
    pending.push_back(std::async(std::launch::async, [f] {
      bool installed = f.first();
      // The && skips Enabled when the feature is not installed, so an uninstalled feature is
      // always {0, 0}.
      return Answer{installed, installed && f.second()};
    }));
  std::vector<Answer> out;
  // Collecting in table order keeps the result order independent of which fetch finishes first.
  for (auto& p : pending) out.push_back(p.get());
  return out;
}

const char kAll[] = "vulscan vmon vpn iked ztproxy";

// Splits on single spaces and drops empty words: "a  b" gives {"a", "b"}, and "" gives nothing.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string w;
  // The appended space flushes the last word.
  for (char c : s + " ") {
    if (c == ' ') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  return out;
}

TEST(Features, Names) {
  AV av;
  VulnScan vuln;
  EndpointControl epc;
  USBMonitor usb;
  SSLVPN ssl;
  IPSECVPN ipsec;
  ZTNA ztna;
  const Feature* all[] = {&av, &vuln, &epc, &usb, &ssl, &ipsec, &ztna};
  std::string names;
  for (const Feature* f : all) names += f->GetName() + " ";
  EXPECT_EQ(names, "AV VULN EPC USBMON SSLVPN IPSECVPN ZTNA ");
  EXPECT_TRUE(epc.GetInstalled());
  EXPECT_TRUE(epc.GetEnabled());
}

TEST(Features, ProbeTable) {
  // Each pair is a section number and the text served for it.
  const std::vector<std::pair<int, std::string>> enabled_everywhere = {
      {2, "removable_media_access { enabled: true }"},
      {5, "enabled: true"},
      {6, "enabled: true"},
      {7, "sslvpn { options { enabled: true } } ipsecvpn { options { enabled: true } }"},
      {8, "enabled: true"}};
  const struct {
    const char* what;
    std::string programs;
    std::vector<std::pair<int, std::string>> config;
    std::string mode;
    std::vector<Answer> expect;  // AV VULN EPC USBMON SSLVPN IPSECVPN ZTNA
  } cases[] = {
      {"all installed and enabled", kAll, enabled_everywhere, "normal",
       {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
      {"no monitor: AV and USBMON not installed", "vulscan vpn iked ztproxy", enabled_everywhere, "normal",
       {{0, 0}, {1, 1}, {1, 1}, {0, 0}, {1, 1}, {1, 1}, {1, 1}}},
      {"removable media on, antivirus off", kAll,
       {{2, "removable_media_access { enabled: true }"}, {5, "enabled: false"}}, "normal",
       {{1, 0}, {1, 1}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, {1, 0}}},
      {"sections absent: schema defaults", kAll, {}, "normal",
       {{1, 1}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}},
      {"sections unreadable", kAll, enabled_everywhere, "garbage",
       {{1, 0}, {1, 0}, {1, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}},
      {"nothing installed", "", enabled_everywhere, "normal",
       {{0, 0}, {0, 0}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_programs(words(c.programs));
    // Scoped to the loop body, so each case's service ends before the next case starts.
    ConfigStandIn service(c.config, c.mode);
    ASSERT_TRUE(service.ready());
    EXPECT_EQ(ask_all(), c.expect);
  }
}

// With no service running, the answers equal the "garbage" case's.
TEST(Features, ServiceUnreachable) {
  install_programs(words(kAll));
  EXPECT_EQ(ask_all(), (std::vector<Answer>{{1, 0}, {1, 0}, {1, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}));
}

TEST(Features, InstalledByName) {
  install_programs({"vmon", "ztproxy"});
  const struct {
    const char* name;
    bool installed;
  } cases[] = {
      {"AV", true},   {"USBMON", true}, {"ZTNA", true},      {"EPC", true},
      {"VULN", false}, {"SSLVPN", false}, {"IPSECVPN", false},
      // Names are whole and with case, as -f takes them.
      {"av", false},  {"AV ", false},   {"", false},         {"ANTIVIRUS", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Installed(c.name), c.installed) << c.name;
  // With no programs installed, names that were true above now read false.
  install_programs({});
  EXPECT_FALSE(Installed("AV"));
  EXPECT_FALSE(Installed("ZTNA"));
}

}  // namespace
