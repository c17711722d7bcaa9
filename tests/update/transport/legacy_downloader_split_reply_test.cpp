// The plain-HTTP reply reader fed one reply split in two at every position: the peer sends the
// two parts as separate segments with a pause between them, so the reads see the split.
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/transport.h"
#include "transport/legacy_downloader.h"

namespace {

using test_support::RawPeer;

TEST(SplitReply, EverySplitOfTheReplyReadsTheSamePackage) {
  const std::string package = test_support::PackageHeader(1, 100) + std::string(100, 'p');
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n" + package;
  for (std::size_t split = 1; split < reply.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split) + " of " + std::to_string(reply.size()));
    RawPeer peer([&reply, split](asio::ip::tcp::socket& s) {
      test_support::ReadHTTPRequest(s);
      s.set_option(asio::ip::tcp::no_delay(true));
      asio::write(s, asio::buffer(reply.data(), split));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      asio::write(s, asio::buffer(reply.data() + split, reply.size() - split));
      // Until the client closes, so that nothing it has not read yet is reset away.
      char buf[256];
      std::error_code ec;
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
    update::LegacyDownloader d(5);
    const test_support::Exchange x =
        test_support::RunExchange(d, "127.0.0.1", peer.port(), "request");
    ASSERT_FALSE(x.connect) << x.connect.message();
    ASSERT_FALSE(x.write) << x.write.message();
    ASSERT_FALSE(x.read) << x.read.message();
    EXPECT_EQ(x.out, package);
  }
}

}  // namespace
