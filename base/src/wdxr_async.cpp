// Non-waiting send and receive for callers that drive their own event loop: each is one write or
// one read, so a packet must leave or arrive whole.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "wdxr_client.h"
#include "wdxr_sigpipe.h"

// Zero-timeout poll: 0 when any event is reported (error and hang-up included); -1 with last error
// 1, and errno EAGAIN when nothing is ready yet, so an event loop can retry.
int wdxr_poll_now(wdxr_ctx* ctx, short events) {
  pollfd p{ctx->sock, events, 0};
  int rc = poll(&p, 1, 0);
  if (rc <= 0) {
    if (rc == 0) errno = EAGAIN;
    ctx->last_err = WDXR_ERR_SYSCALL;
    return -1;
  }
  return 0;
}

// Scrambles at most once through wdxr_prepare_send, sends at most the buffer's capacity, and
// writes only once.
int wdxr_async_send_packet(wdxr_ctx* ctx) {
  if (ctx == nullptr) return -1;
  if (wdxr_prepare_send(ctx) != 0) return -1;
  uint32_t total = ctx->length > WDXR_BUF_CAPACITY ? uint32_t{WDXR_BUF_CAPACITY} : ctx->length;
  long n;
  if (ctx->ssl != nullptr) {
    // SSL_write may raise SIGPIPE on a closed socket; the guard keeps it from killing the process.
    wdxr_sigpipe_guard guard;
    n = SSL_write(ctx->ssl, ctx->buf, int(total));
  } else {
    pollfd p{ctx->sock, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) {
      ctx->last_err = WDXR_ERR_SYSCALL;
      return -1;
    }
    n = send(ctx->sock, ctx->buf, total, MSG_NOSIGNAL);
  }
  // A short write fails like an error, and the bytes already sent are not retried, so the stream
  // may hold part of a packet.
  if (n != long(total)) {
    ctx->last_err = WDXR_ERR_SYSCALL;
    return -1;
  }
  return 0;
}

int wdxr_async_send_ack(wdxr_ctx* ctx, int number) {
  if (wdxr_build_ack(ctx, number) != 0) return -1;
  return wdxr_async_send_packet(ctx);
}

// The whole packet must arrive in this single read.
int wdxr_async_recv_packet(wdxr_ctx* ctx) {
  if (ctx == nullptr) return -1;
  ctx->length = 0;
  long n;
  if (ctx->ssl != nullptr) {
    n = SSL_read(ctx->ssl, ctx->buf, WDXR_BUF_CAPACITY);
    if (n <= 0) {
      int err = SSL_get_error(ctx->ssl, int(n));
      // A clean TLS close, or a syscall error with no errno, counts as the peer closing; a TLS
      // want-read or want-write becomes EAGAIN for a retry.
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) n = 0;
      else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) errno = EAGAIN;
    }
  } else {
    errno = 0;
    if (wdxr_poll_now(ctx, POLLIN) != 0) return -1;
    n = read(ctx->sock, ctx->buf, WDXR_BUF_CAPACITY);
  }
  if (n == 0) {
    ctx->last_err = WDXR_ERR_PEER_CLOSED;
    return -1;
  }
  if (n < 0) {
    ctx->last_err = WDXR_ERR_SYSCALL;
    return -1;
  }
  ctx->length = uint32_t(n);
  if (ctx->length < WDXR_HDR_LEN) {
    ctx->last_err = WDXR_ERR_PKT_TOO_SHORT;
    return -1;
  }
  uint32_t want = wdxr_get_be32(reinterpret_cast<wdxr_hdr*>(ctx->buf)->length);
  if (want > WDXR_BUF_CAPACITY) {
    ctx->last_err = WDXR_ERR_PKT_TOO_LONG;
    return -1;
  }
  // Any mismatch is reported as too short: a header saying 100 after 60 bytes read fails, and so
  // does a header saying 60 after 100 bytes read.
  if (want != ctx->length) {
    ctx->last_err = WDXR_ERR_PKT_TOO_SHORT;
    return -1;
  }
  // Only a packet that passed the length checks reaches the shared checks and unscrambling.
  return wdxr_check_recv_packet(ctx);
}

int wdxr_async_recv_ack(wdxr_ctx* ctx, int expected) {
  if (wdxr_async_recv_packet(ctx) != 0) return -1;
  return wdxr_check_ack(ctx, expected);
}
