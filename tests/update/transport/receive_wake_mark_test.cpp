// The receive low-water mark of the plain transport: set only under kernels that wake a reader
// waiting for it when the receive buffer fills below it, and never above what is still missing.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "transport/receive.h"

namespace {

using update::receive::kWakeBytes;
using update::receive::WakeAfter;
using update::receive::WakeLimit;

TEST(WakeLimit, MarksOnlyFromTheFirstMainlineReleaseThatWakesSoundly) {
  const struct {
    const char* release;
    std::size_t limit;
  } cases[] = {
      // Long-term enterprise and distribution kernels before it, backports or not.
      {"3.10.0-1160.el7.x86_64", 1},
      {"4.18.0-553.el8_10.x86_64", 1},
      {"4.19.0-26-amd64", 1},
      {"4.20", 1},
      {"5.4.0-150-generic", 1},
      {"5.9", 1},
      {"5.10.0-28-amd64", 1},
      {"5.10.209", 1},
      // From it on; minor numbers compare as numbers, not as text.
      {"5.11", kWakeBytes},
      {"5.11.0-rc1", kWakeBytes},
      {"5.14.0-427.13.1.el9_4.x86_64", kWakeBytes},
      {"5.15.0-105-generic", kWakeBytes},
      {"6.0", kWakeBytes},
      {"6.1.0", kWakeBytes},
      {"6.18.44-custom", kWakeBytes},
      {"10.2", kWakeBytes},
      // Anything that does not start with a major and a minor number is taken as old.
      {"", 1},
      {"garbage", 1},
      {"6", 1},
      {"6.", 1},
      {"6-1.0", 1},
      {"6.x", 1},
      {" 6.1.0", 1},
      {"v6.1", 1},
      {"-6.1", 1},
      {"99999999999999999999.1", 1},
      {"6.99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WakeLimit(c.release), c.limit) << '"' << c.release << '"';
  }
}

int ReceiveMark(asio::ip::tcp::socket& socket) {
  int mark = -1;
  socklen_t size = sizeof mark;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, &size) != 0) return -1;
  return mark;
}

TEST(WakeAfter, SetsTheMarkToTheMissingBytesWithinTheKernelsLimit) {
  const struct {
    const char* release;
    std::size_t missing;
    int mark;
  } cases[] = {
      {"4.18.0-553.el8_10.x86_64", 64 << 20, 1},
      {"5.10.0-28-amd64", 1000, 1},
      {"garbage", 64 << 20, 1},
      {"6.1.0", 64 << 20, static_cast<int>(kWakeBytes)},
      {"6.1.0", 1000, 1000},
      {"6.1.0", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + ", " + std::to_string(c.missing) + " missing");
    asio::io_context io;
    asio::ip::tcp::socket socket(io, asio::ip::tcp::v4());
    int wake_bytes = 1;
    WakeAfter(socket, c.missing, WakeLimit(c.release), wake_bytes);
    EXPECT_EQ(ReceiveMark(socket), c.mark);
    EXPECT_EQ(wake_bytes, c.mark);
    // The end of a reception puts the mark back, so that later reads are woken as before.
    WakeAfter(socket, 1, 1, wake_bytes);
    EXPECT_EQ(ReceiveMark(socket), 1);
    EXPECT_EQ(wake_bytes, 1);
  }
}

}  // namespace
