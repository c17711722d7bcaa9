/*
 * Tests the status probes for component kinds. install_programs decides which program files are
 * present, and the service object answers each config code with the given section text. From the
 * cases, status carries 2 when the program is installed and 1 when its section reads as enabled,
 * so 3 means both.
 */
#include <gtest/gtest.h>

#include <future>

#include "support/config_stand_in.h"
#include "vlkservctl.h"

namespace {

using test_support::ConfigStandIn;
using test_support::install_programs;

// Antivirus switched on, real-time protection switched off.
const char kAvOnRtpOff[] = "enabled: true\nreal_time_protection { enabled: false }\n";

TEST(Probes, UnknownKinds) {
  install_programs({"vulscan", "vmon", "vpn", "iked", "ztproxy"});
  ConfigStandIn service({});
  // Kind 8 has a status, but vlkservctl_installed still answers false for it, so it appears only
  // in the first loop.
  for (int kind : {0, 1, 3, 8, 128, 512, -4}) EXPECT_FALSE(base::vlkservctl_installed(kind)) << kind;
  for (int kind : {0, 1, 3, 128, 512, -4}) EXPECT_EQ(base::vlkservctl_status(kind), 0) << kind;
}

TEST(Probes, PresenceWithoutService) {
  install_programs({"vulscan"});
  // Each fetch waits out the IPC time-out: ask both at once.
  auto vulscan = std::async(std::launch::async, [] { return base::vlkservctl_status(2); });
  auto antivirus = std::async(std::launch::async, [] { return base::vlkservctl_status(4); });
  // Installed with no service to ask: only the installed bit, 2; the kind whose program is absent
  // gives 0.
  EXPECT_EQ(vulscan.get(), 2);
  EXPECT_EQ(antivirus.get(), 0);
  EXPECT_TRUE(base::vlkservctl_installed(2));
  EXPECT_FALSE(base::vlkservctl_installed(4));
}

TEST(Probes, EmptySectionsReadAsSchemaDefaults) {
  install_programs({"vulscan", "vmon", "vpn", "iked", "ztproxy"});
  ConfigStandIn service({});  // every code answered with an empty (valid) message
  ASSERT_TRUE(service.ready());
  // An empty message leaves kinds 2, 4 and 8 enabled (3), while the other kinds read as installed
  // only (2).
  const struct { int kind, status; } cases[] = {{2, 3}, {4, 3}, {8, 3}, {32, 2}, {64, 2}, {256, 2}, {16, 2}};
  for (const auto& c : cases) EXPECT_EQ(base::vlkservctl_status(c.kind), c.status) << c.kind;
}

TEST(Probes, SectionFlags) {
  install_programs({"vmon", "iked"});
  ConfigStandIn service({{5, kAvOnRtpOff},
                         {6, "enabled: false\n"},
                         {7, "ipsecvpn { options { enabled: true } }\n"},
                         {8, "enabled: true\n"}});
  ASSERT_TRUE(service.ready());
  EXPECT_EQ(base::vlkservctl_status(4), 3);
  EXPECT_EQ(base::vlkservctl_status(8), 2);
  EXPECT_EQ(base::vlkservctl_status(2), 0);
  EXPECT_EQ(base::vlkservctl_status(64), 3);
  EXPECT_EQ(base::vlkservctl_status(32), 0);
  EXPECT_EQ(base::vlkservctl_status(16), 3);
  EXPECT_TRUE(base::vlkservctl_installed(16));
  EXPECT_FALSE(base::vlkservctl_installed(32));
  EXPECT_FALSE(base::vlkservctl_installed(8));
  EXPECT_EQ(base::vlkservctl_status(256), 1);  // enabled, not installed
}

TEST(Probes, RealTimeNeedsTheAntivirusSwitchToo) {
  install_programs({"vmon"});
  {
    ConfigStandIn service({{5, "enabled: false\nreal_time_protection { enabled: true }\n"}});
    // Real-time protection counts only when the antivirus switch is on as well.
    EXPECT_EQ(base::vlkservctl_status(8), 2);
    EXPECT_EQ(base::vlkservctl_status(4), 2);
  }
  {
    ConfigStandIn service({{5, "real_time_protection { }\n"}});
    // With no antivirus field and an empty real-time section, both default to enabled.
    EXPECT_EQ(base::vlkservctl_status(8), 3);
  }
}

TEST(Probes, UnreadableSectionsClearTheEnabledBit) {
  install_programs({"vulscan", "vmon", "vpn", "iked", "ztproxy"});
  ConfigStandIn service({{5, "enabled: true\n"}, {8, "enabled: true\n"}}, "garbage");
  ASSERT_TRUE(service.ready());
  // With unreadable sections every kind keeps only its installed bit, even where the text says
  // enabled.
  for (int kind : {2, 4, 8, 16, 32, 64, 256}) EXPECT_EQ(base::vlkservctl_status(kind), 2) << kind;
}

TEST(Probes, OtherUsersAskOverHttp) {
  install_programs({"vmon"});
  // The IPC answer and the HTTP answer differ only in who may ask: a non-root caller must get
  // its section over HTTP.
  ConfigStandIn service({{5, kAvOnRtpOff}}, "normal", /*http=*/true);
  ASSERT_TRUE(service.ready());
  std::system("chmod 0755 /var/run/velkarin; chmod 0644 /var/run/velkarin/*.txt");
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    // The exit code packs two statuses: 3 * 10 + 2 = 32 expected, while 100 means dropping to uid
    // 65534 failed.
    _exit(base::vlkservctl_status(4) * 10 + base::vlkservctl_status(8));
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 32);
}

}  // namespace
