// Connecting to and disconnecting from an appliance, and the client's process-wide settings.
#include "wdxr_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "settings.h"
#include "wdxr_sigpipe.h"
#include "wdxr_ssl.h"
#include "wdxr_time.h"

namespace {

// A fixed private address: deployments point the log server elsewhere through their own build.
wdxr_log_setting log_setting = {htonl(0xC0A80163u) /* 192.168.1.99 */, {1, 0}, 0};
// A separate zeroed record, unlike the two setting pointers below, which both point at
// log_setting.
wdxr_log_setting zrv_log_info = {};

// Wipes every field, TLS pointers included, without freeing anything, so a context that held a
// connection must be closed before it is reused.
void reset_ctx(wdxr_ctx* ctx, const wdxr_conn_params* p) {
  memset(ctx, 0, sizeof *ctx);
  ctx->sock = -1;
  ctx->scrambling = (p->flags & 1) ? 1 : 0;
  ctx->version = WDXR_VERSION;
  ctx->fips = p->fips;
  ctx->capacity = WDXR_BUF_CAPACITY;
  // Copies at most sizeof-1 characters, stopping at a NUL, so the name is always terminated even
  // when the parameter's is not.
  snprintf(ctx->device_name, sizeof ctx->device_name, "%.*s", int(sizeof p->device_name - 1), p->device_name);
}

// Socket, non-blocking mode and optional source address: the descriptor, or -1 (last error 1).
int open_socket(wdxr_ctx* ctx, const wdxr_conn_params* p) {
  // Non-blocking so that connect returns at once and the caller's poll enforces the time-out.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ctx->last_err = WDXR_ERR_SYSCALL;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    ctx->last_err = WDXR_ERR_SYSCALL;
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  // A failed bind is only printed; the connect goes on from whatever source address the system
  // picks.
  if (p->src_addr != 0) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = p->src_addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
      dbg_print_t(5, "binding WDXR source interface address error.\n");
  }
  return fd;
}

// Starts the connect: 0 completed or in progress, -1 failed (last error 1).
int start_connect(wdxr_ctx* ctx, int fd, const wdxr_conn_params* p) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = p->addr;
  dst.sin_port = htons(p->port);
  // EINPROGRESS counts as started; whether the connect succeeded is learnt later from SO_ERROR.
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 || errno == EINPROGRESS) return 0;
  ctx->last_err = WDXR_ERR_SYSCALL;
  return -1;
}

// Always returns -1 with the caller's errno restored after the cleanup calls; ctx->sock is never
// set to fd here, so the context holds no descriptor afterwards.
int fail_connect(wdxr_ctx* ctx, int fd, int err) {
  int saved = errno;
  ctx->last_err = err;
  // The TLS handles go with the socket: kept past it they would hold a descriptor number that
  // may already name another file by the time the context is closed.
  if (ctx->ssl != nullptr) {
    SSL_set_fd(ctx->ssl, -1);
    SSL_free(ctx->ssl);
    ctx->ssl = nullptr;
  }
  if (ctx->ssl_ctx != nullptr) {
    SSL_CTX_free(ctx->ssl_ctx);
    ctx->ssl_ctx = nullptr;
  }
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace

const char* nCfg_hostname = settings::appliance_hostname;
wdxr_log_setting* nCfg_log_vendrik_setting = &log_setting;
wdxr_log_setting* nCfg_log_zrv_setting = &log_setting;
wdxr_log_setting* nCfg_get_zrv_log_info() { return &zrv_log_info; }
int32_t dbg_lvl = 255;

int dbg_print_t(int level, const char* format, ...) {
  if (dbg_lvl < level) return 0;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  printf("%s\n", text);
  return 0;
}

void _tracef(...) {}

// Resets, opens, starts the connect, sets up TLS when asked, then loops until the socket is
// writable and, for TLS, the handshake and certificate check have finished.
int __wdxr_start_client(wdxr_ctx* ctx, const wdxr_conn_params* p) {
  reset_ctx(ctx, p);
  int fd = open_socket(ctx, p);
  if (fd < 0) return -1;
  if (start_connect(ctx, fd, p) != 0) return fail_connect(ctx, fd, WDXR_ERR_SYSCALL);
  if (p->tls != 0 && ssl_create_new(&ctx->ssl, &ctx->ssl_ctx, fd, p->tls) != 0)
    return fail_connect(ctx, fd, WDXR_ERR_SSL);
  char server_name[sizeof p->server_name];
  snprintf(server_name, sizeof server_name, "%.*s", int(sizeof p->server_name - 1), p->server_name);
  if (p->tls != 0 && server_name[0] != '\0') {
    // A named appliance must also be the one its certificate names.
    if (SSL_set1_host(ctx->ssl, server_name) != 1) return fail_connect(ctx, fd, WDXR_ERR_SSL);
  }
  // Timeout is in seconds: 10 gives a 10000 ms poll each round and a handshake deadline 10 s away;
  // 0 or less makes both expire at once.
  int64_t deadline = wdxr_now_ms() + int64_t{p->timeout > 0 ? p->timeout : 0} * 1000;
  for (;;) {
    if (p->tls != 0 && server_name[0] != '\0') SSL_set_tlsext_host_name(ctx->ssl, server_name);
    pollfd pfd{fd, POLLOUT, 0};
    // The poll timeout starts afresh each round, and an interrupted poll waits 1 s and tries
    // again.
    int rc = poll(&pfd, 1, p->timeout > 0 ? p->timeout * 1000 : 0);
    if (rc == 0) return fail_connect(ctx, fd, WDXR_ERR_TIMEOUT);
    if (rc < 0) {
      if (errno != EINTR) return fail_connect(ctx, fd, WDXR_ERR_SYSCALL);
      wdxr_pause_ms(1000);
      continue;
    }
    if (p->tls == 0) {
      // Writable also means the connect failed: a refusal is an error here, not at the first send.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return fail_connect(ctx, fd, WDXR_ERR_SYSCALL);
      if (soerr != 0) {
        errno = soerr;
        return fail_connect(ctx, fd, WDXR_ERR_SYSCALL);
      }
      break;
    }
    // ssl_connect returns 0 when it is done and 1 or 2 when it needs another round; anything else
    // fails.
    int step;
    {
      wdxr_sigpipe_guard guard;
      step = ssl_connect(ctx->ssl);
    }
    if (step == 0) {
      // The certificate is checked only after the handshake completes.
      if (ssl_verify_cert(ctx->ssl) != 0) return fail_connect(ctx, fd, WDXR_ERR_SSL);
      break;
    }
    if (step != 1 && step != 2) return fail_connect(ctx, fd, WDXR_ERR_SSL);
    // A handshake that keeps asking for more ends with the connect time-out.
    if (wdxr_now_ms() >= deadline) return fail_connect(ctx, fd, WDXR_ERR_SSL);
    wdxr_pause_ms(100);
  }
  // The descriptor is stored only on success.
  ctx->sock = fd;
  ctx->connected = 1;
  return 0;
}

// Null arguments return WDXR_ERR_NULL_ARG rather than the -1 the other entry points give.
int wdxr_velkarin_connect(wdxr_ctx* ctx, const wdxr_conn_params* params) {
  if (ctx == nullptr || params == nullptr) return WDXR_ERR_NULL_ARG;
  return __wdxr_start_client(ctx, params);
}

int wdxr_barrowen_connect(wdxr_ctx* ctx, const wdxr_conn_params* params) {
  if (ctx == nullptr || params == nullptr) return -1;
  if (__wdxr_start_client(ctx, params) != 0) return -1;
  int on = 1;
  // On failure the connection stays open in the context; the caller still closes it with
  // wdxr_close_client.
  if (setsockopt(ctx->sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    ctx->last_err = WDXR_ERR_SYSCALL;
    return -1;
  }
  return 0;
}

namespace {

// No TLS, no source address, no scrambling flag and an empty device and server name; only the
// address and fips come from the shared log setting.
wdxr_conn_params lgm_params() {
  wdxr_conn_params p{};
  p.addr = nCfg_log_zrv_setting->addr;
  p.port = 514;
  p.timeout = 10;
  p.fips = nCfg_log_zrv_setting->fips;
  return p;
}

// Connects to the log server by `start` and marks the device name with the log server's bytes,
// whatever the outcome.
int connect_lgm(wdxr_ctx* ctx, int (*start)(wdxr_ctx*, const wdxr_conn_params*)) {
  if (ctx == nullptr) return -1;
  wdxr_conn_params p = lgm_params();
  int rc = start(ctx, &p);
  ctx->device_name[2] = char(255);
  ctx->device_name[3] = char(nCfg_log_zrv_setting->extra[0]);
  ctx->device_name[4] = char(nCfg_log_zrv_setting->extra[1]);
  return rc;
}

}  // namespace

int wdxr_connect_lgm(wdxr_ctx* ctx) { return connect_lgm(ctx, wdxr_barrowen_connect); }

// Each handle is checked and cleared, so a second call only returns 0; shutdown comes before close
// so the peer sees the end of both directions.
int wdxr_close_client(wdxr_ctx* ctx) {
  if (ctx == nullptr) return -1;
  if (ctx->ssl != nullptr || ctx->ssl_ctx != nullptr) {
    wdxr_sigpipe_guard guard;
    ssl_disconnect(ctx->ssl, ctx->ssl_ctx);
    ctx->ssl = nullptr;
    ctx->ssl_ctx = nullptr;
  }
  if (ctx->sock >= 0) {
    shutdown(ctx->sock, SHUT_RDWR);
    close(ctx->sock);
    ctx->sock = -1;
  }
  ctx->connected = 0;
  return 0;
}

// No TLS handle is made here, whatever params->tls says; the descriptor is stored before the
// connect so wdxr_async_start_client_done can poll it.
int wdxr_async_start_client_ex(wdxr_ctx* ctx, const wdxr_conn_params* params) {
  if (ctx == nullptr || params == nullptr) return -1;
  reset_ctx(ctx, params);
  int fd = open_socket(ctx, params);
  if (fd < 0) return -1;
  ctx->sock = fd;
  if (start_connect(ctx, fd, params) != 0) {
    int saved = errno;
    close(fd);
    ctx->sock = -1;
    errno = saved;
    return -1;
  }
  return 0;
}

int wdxr_async_start_client(wdxr_ctx* ctx) { return connect_lgm(ctx, wdxr_async_start_client_ex); }

// Call again while it returns -1 with errno EAGAIN; a refused connect shows up through SO_ERROR.
// When a TLS handle is present, the context is marked connected without any check.
int wdxr_async_start_client_done(wdxr_ctx* ctx) {
  if (ctx == nullptr) return -1;
  if (ctx->ssl == nullptr) {
    if (wdxr_poll_now(ctx, POLLOUT) != 0) return -1;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(ctx->sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      if (soerr != 0) errno = soerr;
      ctx->last_err = WDXR_ERR_SYSCALL;
      return -1;
    }
  }
  ctx->connected = 1;
  return 0;
}
