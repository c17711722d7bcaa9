// The server list of a run when the configuration service answers the first fetch of the system
// section and not the second: the transport chosen from the first fetch stays, and the list is
// the global default server of that transport. Runs in the sandbox against a configuration
// responder of its own on the suite's real socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attributes.h"
#include "config_responder.h"
#include "settings.h"
#include "vlkconfig.pb.h"

namespace {

using test_support::ConfigResponder;
using test_support::kSystemCode;
using test_support::kUnparsable;

// A literal, not a std::string: with strings in the table of cases below, GCC at -O3 reports
// them as maybe uninitialized on the path that destroys a partly built array.
struct UpdateSettings {
  bool tls;
  const char* region;
  bool custom;
};

std::string SystemSection(const UpdateSettings& s) {
  velkarin_configuration_t_system_t system;
  auto* update = system.mutable_update();
  update->set_use_legacy_qob(s.tls ? 0 : 1);
  update->set_restrict_services_to_regions(s.region);
  if (s.custom) {
    update->set_use_custom_server(true);
    update->set_server("192.0.2.10");
    update->set_port(8080);
    update->set_failoverport(8000);
  }
  return system.SerializeAsString();
}

std::vector<std::string> Servers(const update::Attributes& attributes) {
  std::vector<std::string> servers;
  for (const auto& s : attributes.GetConfig().servers) servers.push_back(s.host + ":" + s.port);
  return servers;
}

TEST(AttributesRefetch, FailedSecondFetchKeepsTheChosenTransport) {
  const std::string global_tls = std::string(settings::kServerGlobalTls) + ":443";
  const std::string global_plain = std::string(settings::kServerGlobalPlain) + ":80";
  struct Case {
    UpdateSettings first;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {.first = {.tls = true, .region = "", .custom = false}, .servers = {global_tls}},
      {.first = {.tls = true, .region = "EU", .custom = false}, .servers = {global_tls}},
      {.first = {.tls = true, .region = "USA", .custom = true}, .servers = {global_tls}},
      {.first = {.tls = false, .region = "EU", .custom = false}, .servers = {global_plain}},
      {.first = {.tls = false, .region = "", .custom = true}, .servers = {global_plain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tls " + std::to_string(c.first.tls) + " region '" + c.first.region + "'");
    ConfigResponder responder({{kSystemCode, {SystemSection(c.first), kUnparsable}}});
    update::Attributes attributes;
    ASSERT_TRUE(attributes.Update());
    EXPECT_EQ(attributes.GetConfig().network.use_tls, c.first.tls);
    EXPECT_EQ(Servers(attributes), c.servers);
    // The section was fetched twice, the second answer being the one that did not parse.
    std::vector<int> system_fetches;
    for (int code : responder.Codes()) {
      if (code == kSystemCode) system_fetches.push_back(code);
    }
    EXPECT_EQ(system_fetches.size(), 2u);
  }
}

TEST(AttributesRefetch, SecondFetchDoesNotChooseTheTransport) {
  // The section changes between the two fetches: the transport is the first fetch's, the
  // servers are the second's.
  ConfigResponder responder({{kSystemCode,
                              {SystemSection({true, "", false}),
                               SystemSection({false, "EU", false})}}});
  update::Attributes attributes;
  ASSERT_TRUE(attributes.Update());
  EXPECT_TRUE(attributes.GetConfig().network.use_tls);
  EXPECT_EQ(Servers(attributes),
            std::vector<std::string>{std::string(settings::kServerEuTls) + ":443"});
}

}  // namespace
