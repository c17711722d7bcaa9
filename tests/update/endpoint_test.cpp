// How a configured server or proxy is read: the strict address forms and the ports that are
// taken, with what the connection and the certificate check get; what is refused, with its line.
#include "endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "support/captured_log.h"

namespace {

using test_support::LogText;

TEST(EndpointRead, StrictFormsAreTakenAsTheyRead) {
  struct Case {
    std::string host, port;
    std::string address;  // the address read, empty for a name
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "443", "127.0.0.1"},
      {"192.0.2.255", "1", "192.0.2.255"},
      {"0.1.2.3", "65535", "0.1.2.3"},
      {"::1", "80", "::1"},
      {"2001:DB8::1", "8000", "2001:db8::1"},
      {"::ffff:127.0.0.1", "80", "::ffff:127.0.0.1"},
      {"update.example.net", "80", ""},
      {"1e100.example", "80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    test_support::ClearLog();
    std::error_code ec;
    const update::endpoint::Target target = update::endpoint::Read("server", c.host, c.port, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.address ? target.address->to_string() : "", c.address);
    EXPECT_TRUE(test_support::LoggedLines().empty()) << LogText();
  }
}

TEST(EndpointRead, LaxFormsUnspecifiedAddressesAndBadPortsAreRefused) {
  const std::string lax = ": an IPv4 address is four decimal numbers from 0 to 255, without "
                          "leading zeros";
  const std::string unspecified = ": the unspecified address names no host";
  const std::string not_port = ": a port is a number from 1 to 65535";
  struct Case {
    const char* role;
    std::string host, port;
    std::string line;
  };
  const std::vector<Case> cases = {
      // Octal, hexadecimal and short forms, which the C library's resolver takes as addresses.
      {"server", "0177.0.0.1", "80", "Refused server address 0177.0.0.1" + lax},
      {"server", "0x7f.1", "80", "Refused server address 0x7f.1" + lax},
      {"server", "0x7f000001", "80", "Refused server address 0x7f000001" + lax},
      {"server", "127.1", "80", "Refused server address 127.1" + lax},
      {"server", "127.0.1", "80", "Refused server address 127.0.1" + lax},
      {"server", "2130706433", "80", "Refused server address 2130706433" + lax},
      {"server", "1.2.3.04", "80", "Refused server address 1.2.3.04" + lax},
      {"proxy", "00.0.0.0", "80", "Refused proxy address 00.0.0.0" + lax},
      {"proxy", "127.0.0.1 x", "80", "Refused proxy address 127.0.0.1 x" + lax},
      // The unspecified address, which connects to this machine.
      {"server", "0.0.0.0", "80", "Refused server address 0.0.0.0" + unspecified},
      {"server", "::", "80", "Refused server address [::]" + unspecified},
      {"proxy", "0:0:0:0:0:0:0:0", "80", "Refused proxy address [0:0:0:0:0:0:0:0]" + unspecified},
      {"proxy", "::ffff:0.0.0.0", "80", "Refused proxy address [::ffff:0.0.0.0]" + unspecified},
      // Ports out of range or not plain numbers, which the resolver would wrap or misread.
      {"server", "127.0.0.1", "105755", "Refused server port 105755" + not_port},
      {"server", "127.0.0.1", "65536", "Refused server port 65536" + not_port},
      {"server", "127.0.0.1", "0", "Refused server port 0" + not_port},
      {"server", "127.0.0.1", "-1", "Refused server port -1" + not_port},
      {"server", "127.0.0.1", "", "Refused server port " + not_port},
      {"proxy", "proxy.example", "0080", "Refused proxy port 0080" + not_port},
      {"proxy", "proxy.example", "80 ", "Refused proxy port 80 " + not_port},
      {"proxy", "proxy.example", "http", "Refused proxy port http" + not_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    test_support::ClearLog();
    std::error_code ec;
    (void)update::endpoint::Read(c.role, c.host, c.port, ec);
    EXPECT_EQ(ec, std::errc::invalid_argument) << ec.message();
    const auto lines = test_support::LoggedLines();
    ASSERT_EQ(lines.size(), 1u) << LogText();
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].message, c.line);
  }
}

}  // namespace
