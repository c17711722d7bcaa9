// Request building and port-file text, without any service.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vlk_config.h"
#include "ws_port.h"

namespace {

std::string Take(vlk_request_msg* msg, int size) {
  std::string s(reinterpret_cast<const char*>(msg), static_cast<size_t>(size));
  std::free(msg);
  return s;
}

TEST(ConfigRequest, GetRequestIsTwelveBytes) {
  for (int code : {2, 3, 5, 6, 7, 8, 11}) {
    vlk_request_msg* msg = nullptr;
    int n = vlk_make_request_msg(&msg, VLK_REQUEST_GET, code, nullptr, 0, nullptr, 0);
    ASSERT_EQ(n, 12);
    EXPECT_EQ(Take(msg, n), std::string("\0", 1) + static_cast<char>(code) + std::string(10, '\0'));
  }
}

TEST(ConfigRequest, PartsFollowTheHeaderWithTheirLengths) {
  vlk_request_msg* msg = nullptr;
  int n = vlk_make_request_msg(&msg, VLK_REQUEST_SET, 3, "abc", 3, "xy", 2);
  ASSERT_EQ(n, 17);
  std::string want("\x01\x03\x00\x00\x03\x00\x00\x00\x02\x00\x00\x00" "abcxy", 17);
  EXPECT_EQ(Take(msg, n), want);
}

TEST(ConfigRequest, RefusedRequests) {
  vlk_request_msg* msg = reinterpret_cast<vlk_request_msg*>(0x1);
  EXPECT_EQ(vlk_make_request_msg(nullptr, 0, 3, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(vlk_make_request_msg(&msg, 1, 3, nullptr, 4, nullptr, 0), -1);
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(vlk_make_request_msg(&msg, 1, 3, "a", 1, nullptr, 1), -1);
  // 12 + len1 + len2 must fit the int result; these would wrap or exceed it.
  EXPECT_EQ(vlk_make_request_msg(&msg, 1, 3, "a", UINT_MAX, "b", UINT_MAX), -1);
  EXPECT_EQ(vlk_make_request_msg(&msg, 1, 3, "a", INT_MAX - 11, "b", 1), -1);
  EXPECT_EQ(msg, nullptr);
}

TEST(ConfigRequest, PortFileText) {
  struct Case {
    const char* text;
    int port;
  } cases[] = {
      {"8080\n", 8080}, {"8080", 8080}, {"  443\r\n", 443}, {"+80", 80}, {"1", 1},
      {"65535", 65535}, {"", -1}, {"\n", -1}, {"0", -1}, {"65536", -1}, {"-5", -1},
      {"abc", -1}, {"80abc", -1}, {"80 81", -1}, {"99999999999999999999", -1}, {"+", -1},
      {"0x50", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ws_parse_port_text(c.text, std::strlen(c.text)), c.port) << '"' << c.text << '"';
  }
  EXPECT_EQ(base::ws_parse_port_text("80\0" "1", 4), -1);
}

}  // namespace
