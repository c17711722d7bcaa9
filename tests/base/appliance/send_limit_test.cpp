// The send's bounded retries against a real TCP peer that never reads. The program's own poll and
// nanosleep are wrapped here (the real calls still run) to count the attempts and pauses on the
// client's socket and to skip the waits, so the bound is checked exactly and quickly.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "wdxr_client.h"

namespace {

std::atomic<int> watched_fd{-1};
std::atomic<int> write_waits{0};
std::atomic<int> pauses{0};

// A send that never gives up is stopped here, so that the test fails instead of hanging.
constexpr int kRunaway = 2000;

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
  using Fn = int (*)(pollfd*, nfds_t, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "poll"));
  if (n == 1 && fds[0].fd == watched_fd.load() && (fds[0].events & POLLOUT) != 0) {
    if (++write_waits > kRunaway) {
      errno = EBADF;
      return -1;
    }
    timeout = 0;
  }
  return real(fds, n, timeout);
}

extern "C" int nanosleep(const timespec* req, timespec* rem) {
  using Fn = int (*)(const timespec*, timespec*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
  if (watched_fd.load() >= 0 && req->tv_sec == 0 && req->tv_nsec == 100 * 1000000L) {
    ++pauses;
    return 0;
  }
  return real(req, rem);
}

namespace {

TEST(WdxrSendLimit, GivesUpAfter256Attempts) {
  // A listener with small buffers that accepts and never reads.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  int small = 4096;
  setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(listen(l, 1), 0);

  auto ctx = std::make_unique<wdxr_ctx>();
  wdxr_conn_params p{};
  p.addr = htonl(INADDR_LOOPBACK);
  p.port = ntohs(a.sin_port);
  p.timeout = 5;
  ASSERT_EQ(wdxr_velkarin_connect(ctx.get(), &p), 0);
  int far = accept(l, nullptr, nullptr);
  ASSERT_GE(far, 0);
  setsockopt(ctx->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  // Packets of the full size until one no longer fits: that send is the one measured.
  const std::string blob(WDXR_BUF_CAPACITY - WDXR_HDR_LEN - WDXR_OPT_HDR_LEN, 'z');
  int rc = 0;
  for (int i = 0; i < 100 && rc == 0; ++i) {
    wdxr_start_packet(ctx.get(), 36);
    ASSERT_EQ(wdxr_add_opt_data_from_mem(ctx.get(), blob.data(), uint32_t(blob.size())), 0);
    wdxr_end_packet(ctx.get());
    write_waits = 0;
    pauses = 0;
    watched_fd = ctx->sock;
    rc = wdxr_send_packet(ctx.get());
    watched_fd = -1;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(ctx->last_err, WDXR_ERR_SOCK_FULL);
  EXPECT_EQ(write_waits.load(), 256);
  // A pause of 100 ms follows every attempt after the 10th.
  EXPECT_GE(pauses.load(), 246);
  EXPECT_LE(pauses.load(), 247);
  EXPECT_STREQ(wdxr_get_ctx_err_str(ctx->last_err), "socket buffer is full");

  wdxr_close_client(ctx.get());
  close(far);
  close(l);
}

}  // namespace
