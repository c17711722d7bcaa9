// Appliance-transfer connections: connect (plain or TLS, with a time-out and an optional source
// address), close, the two logins and the non-waiting variants for callers with their own event
// loop. Results as in wdxr.h.
#pragma once

#include <stdint.h>

#include "wdxr.h"

struct wdxr_conn_params {
  uint32_t addr;  // IPv4, network byte order
  uint16_t port;  // host byte order
  int32_t timeout;  // connect time-out, seconds
  char device_name[64];
  // Kept by the caller for its own requests; the client never reads them.
  char registered_device[64];
  char serial_number[64];
  char client_version[64];
  char machine_id[33];
  char server_name[256];  // TLS server name indication; empty for none
  uint16_t flags;  // bit 0: scramble payloads
  uint8_t tls;  // 0 plain TCP; otherwise TLS, bits choose the cipher list
  uint32_t src_addr;  // IPv4 source address, network byte order; 0 for none
  uint8_t fips;
};

// Log-server settings record read by wdxr_connect_lgm.
struct wdxr_log_setting {
  uint32_t addr;  // network byte order
  uint8_t extra[2];
  uint8_t fips;
};

extern const char* nCfg_hostname;
extern wdxr_log_setting* nCfg_log_vendrik_setting;
extern wdxr_log_setting* nCfg_log_zrv_setting;
wdxr_log_setting* nCfg_get_zrv_log_info();
extern int32_t dbg_lvl;

enum { WDXR_ERR_NULL_ARG = -111 };

int __wdxr_start_client(wdxr_ctx* ctx, const wdxr_conn_params* params);
int wdxr_velkarin_connect(wdxr_ctx* ctx, const wdxr_conn_params* params);
int wdxr_barrowen_connect(wdxr_ctx* ctx, const wdxr_conn_params* params);
int wdxr_connect_lgm(wdxr_ctx* ctx);
int wdxr_close_client(wdxr_ctx* ctx);

int wdxr_login(wdxr_ctx* ctx, const void* user, uint32_t user_len, const void* password, uint32_t password_len);
int wdxr_login_barrowen(wdxr_ctx* ctx);
// The device block and proof of the firewall-appliance login (exposed for the tests): writes the
// 32-byte ciphertext and the HMAC code; returns the code's length or -1.
int wdxr_barrowen_credentials(wdxr_ctx* ctx, uint32_t now, uint8_t cipher[32], uint8_t mac[32]);

int wdxr_async_start_client_ex(wdxr_ctx* ctx, const wdxr_conn_params* params);
int wdxr_async_start_client(wdxr_ctx* ctx);
int wdxr_async_start_client_done(wdxr_ctx* ctx);
int wdxr_async_send_packet(wdxr_ctx* ctx);
int wdxr_async_send_ack(wdxr_ctx* ctx, int number);
int wdxr_async_recv_packet(wdxr_ctx* ctx);
int wdxr_async_recv_ack(wdxr_ctx* ctx, int expected);
int wdxr_async_login_barrowen_request(wdxr_ctx* ctx);
int wdxr_async_login_barrowen_response(wdxr_ctx* ctx);
// Whether the context's socket is ready for `events` at once: 0; otherwise -1 (last error 1), with
// errno EAGAIN when it is merely not ready yet.
int wdxr_poll_now(wdxr_ctx* ctx, short events);

int dbg_print_t(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _tracef(...);
