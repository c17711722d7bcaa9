// Request building and port-file text, without any service.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "c_ptr.h"
#include "vlk_config.h"
#include "ws_port.h"

namespace {

// Takes ownership of msg so it is freed with free on return; the string copy is built before owned
// is destroyed.
std::string Take(vlk_request_msg* msg, int size) {
  const base::CPtr<vlk_request_msg, std::free> owned(msg);
  return std::string(reinterpret_cast<const char*>(msg), static_cast<size_t>(size));
}

TEST(ConfigRequest, GetRequestIsTwelveBytes) {
  for (int code : {2, 3, 5, 6, 7, 8, 11}) {
    vlk_request_msg* msg = nullptr;
    int n = vlk_make_request_msg(&msg, VLK_REQUEST_GET, code, nullptr, 0, nullptr, 0);
    ASSERT_EQ(n, 12);
    // The 12 bytes are 0, the code, then ten zeros.
    EXPECT_EQ(Take(msg, n), std::string("\0", 1) + static_cast<char>(code) + std::string(10, '\0'));
  }
}

TEST(ConfigRequest, PartsFollowTheHeaderWithTheirLengths) {
  vlk_request_msg* msg = nullptr;
  int n = vlk_make_request_msg(&msg, VLK_REQUEST_SET, 3, "abc", 3, "xy", 2);
  ASSERT_EQ(n, 17);
  // 12 + 3 + 2 = 17: type 1, code 3, lengths 3 and 2 as four-byte little-endian fields, then both
  // parts back to back.
  std::string want("\x01\x03\x00\x00\x03\x00\x00\x00\x02\x00\x00\x00" "abcxy", 17);
  EXPECT_EQ(Take(msg, n), want);
}

TEST(ConfigRequest, RefusedRequests) {
  // Preset to a non-null value so the test can see a refusal reset it to null.
  vlk_request_msg* msg = reinterpret_cast<vlk_request_msg*>(0x1);
  EXPECT_EQ(vlk_make_request_msg(nullptr, 0, 3, nullptr, 0, nullptr, 0), -1);
  // A null part with a nonzero length is refused, and msg is set to null.
  EXPECT_EQ(vlk_make_request_msg(&msg, 1, 3, nullptr, 4, nullptr, 0), -1);
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(vlk_make_request_msg(&msg, 1, 3, "a", 1, nullptr, 1), -1);
  // 12 + len1 + len2 must fit the int result; these would wrap or exceed it.
  EXPECT_EQ(vlk_make_request_msg(&msg, 1, 3, "a", UINT_MAX, "b", UINT_MAX), -1);
  // 12 + (INT_MAX - 11) + 1 comes to INT_MAX + 2, which does not fit the int result.
  EXPECT_EQ(vlk_make_request_msg(&msg, 1, 3, "a", INT_MAX - 11, "b", 1), -1);
  EXPECT_EQ(msg, nullptr);
}

TEST(ConfigRequest, PortFileText) {
  // The number at the start counts; whatever a service wrote after it is ignored.
  struct Case {
    std::string text;
    int port;
  } cases[] = {
      {"8080\n", 8080}, {"8080", 8080}, {"  443\r\n", 443}, {"+80", 80}, {"1", 1},
      {"65535", 65535}, {std::string("8080\0", 5), 8080}, {std::string("18081\0\0\0", 8), 18081},
      {"8080 extra\n", 8080}, {"80abc", 80}, {"80 81", 80}, {std::string("80\0" "1", 4), 80},
      {"0x50", -1}, {"000080\n", 80}, {"65535junk", 65535}, {"\t\n 7\n", 7},
      // No leading number.
      {"", -1}, {"\n", -1}, {"abc", -1}, {"+", -1}, {"+-80", -1}, {"x8080", -1},
      {std::string("\0" "8080", 5), -1}, {"port 8080", -1},
      // Numbers that are no port.
      {"0", -1}, {"0\n", -1}, {"-5", -1}, {"-0", -1}, {"65536", -1}, {"65536\n", -1}, {"123456 x", -1},
      {"99999999999999999999", -1}, {"99999999999999999999\n", -1}, {"4294975488", -1},
  };
  for (const auto& c : cases) {
    // The quoted text in the failure message shows which case failed.
    EXPECT_EQ(base::ws_parse_port_text(c.text.data(), c.text.size()), c.port) << '"' << c.text << '"';
  }
  EXPECT_EQ(base::ws_parse_port_text(nullptr, 0), -1);
}

}  // namespace
