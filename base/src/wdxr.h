// Client of the appliance-transfer protocol: a binary request/response protocol over TCP
// (optionally TLS) spoken with the suite's appliances. Packets are built and received in place
// in the caller-owned context; every function returns 0 (or a non-negative value) on success and
// -1 on failure with the reason in the context's last error. Nothing here logs.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

enum {
  WDXR_HDR_LEN = 12,
  WDXR_OPT_HDR_LEN = 8,
  WDXR_BUF_CAPACITY = 65496,
  WDXR_VERSION = 1,
  WDXR_PAD_LEN = 512,
  WDXR_FLAG_SCRAMBLED = 4,
  WDXR_FLAG_CHUNK_MASK = 3,
  WDXR_CHUNK_MORE = 1,
};

// Packet types.
enum {
  WDXR_PKT_RESPONSE = 1,
  WDXR_PKT_LOGIN_REQUEST = 2,
  WDXR_PKT_LIST_REQUEST = 3,
  WDXR_PKT_REMOVE_REQUEST = 6,
  WDXR_PKT_HAINFO = 252,
};

// Option codes.
enum {
  WDXR_OPT_ACK = 1,
  WDXR_OPT_USERNAME = 3,
  WDXR_OPT_PASSWORD = 4,
  WDXR_OPT_FILE = 5,
  WDXR_OPT_DATA = 7,
  WDXR_OPT_PAGE = 8,
  WDXR_OPT_QUERY = 9,
  WDXR_OPT_EMAIL = 10,
  WDXR_OPT_STRING_QUERY = 11,
  WDXR_OPT_DISK_USAGE = 12,
  WDXR_OPT_HOSTNAME = 29,
  WDXR_OPT_TIMESTAMP = 31,
  WDXR_OPT_TIMEZONE = 32,
  WDXR_OPT_DELETE_REPORT = 33,
  WDXR_OPT_DEVICE_CONFIG = 36,
  WDXR_OPT_MSGVER = 39,
  WDXR_OPT_HAINFO = 252,
};

// Context error numbers (wdxr_ctx::last_err).
enum {
  WDXR_OK = 0,
  WDXR_ERR_SYSCALL = 1,
  WDXR_ERR_OVERFLOW = 2,
  WDXR_ERR_OPT_CODE = 3,
  WDXR_ERR_ACK_NUM = 4,
  WDXR_ERR_WRITE_ZERO = 5,
  WDXR_ERR_SOCK_FULL = 6,
  WDXR_ERR_PEER_CLOSED = 7,
  WDXR_ERR_PKT_TOO_LONG = 8,
  WDXR_ERR_PKT_TOO_SHORT = 9,
  WDXR_ERR_TIMEOUT = 10,
  WDXR_ERR_VERSION = 11,
  WDXR_ERR_ENCODING = 12,
  WDXR_ERR_SSL = 13,
};

// Wire headers; multi-byte fields are big-endian on the wire and read through the helpers below.
struct wdxr_hdr {
  uint8_t type;
  uint8_t flags;
  uint8_t version;
  uint8_t reserved;
  uint8_t seq[4];
  uint8_t length[4];
};

struct wdxr_opt {
  uint8_t code;
  uint8_t reserved[3];
  uint8_t length[4];
  // option data follows
};

struct wdxr_ctx {
  int32_t sock;
  int32_t connected;
  SSL_CTX* ssl_ctx;
  SSL* ssl;
  int32_t scrambling;
  uint8_t version;
  uint8_t buf[WDXR_BUF_CAPACITY];
  uint32_t capacity;
  uint32_t length;
  uint32_t seq;
  char device_name[64];
  int32_t last_err;
  int32_t last_ack;
  uint8_t fips;
};

struct wdxr_hainfo_member {
  char name[16];
  uint32_t value;
};

struct wdxr_hainfo_group {
  uint32_t value;
  uint32_t member_count;
  wdxr_hainfo_member members[16];
};

struct wdxr_hainfo {
  uint32_t value;
  uint32_t member_count;
  wdxr_hainfo_member members[16];
  uint32_t group_count;
  wdxr_hainfo_group groups[2];
};

struct wdxr_list_iter {
  wdxr_ctx* ctx;
  wdxr_opt* cur;
  int32_t received;
};

uint32_t wdxr_get_be32(const uint8_t* p);
void wdxr_put_be32(uint8_t* p, uint32_t v);
// Data length of an option (its length less the 8-byte option header).
uint32_t wdxr_opt_data_len(const wdxr_opt* opt);
inline uint8_t* wdxr_opt_data(wdxr_opt* opt) { return reinterpret_cast<uint8_t*>(opt) + WDXR_OPT_HDR_LEN; }

// Packet building.
int wdxr_start_packet(wdxr_ctx* ctx, int type);
int wdxr_add_opt(wdxr_ctx* ctx, int code, const void* data, uint32_t length);
int wdxr_end_packet(wdxr_ctx* ctx);
int wdxr_add_opt_string(wdxr_ctx* ctx, int code, const char* text);
int wdxr_add_opt_username(wdxr_ctx* ctx, const void* data, uint32_t length);
int wdxr_add_opt_password(wdxr_ctx* ctx, const void* data, uint32_t length);
int wdxr_add_opt_file_type(wdxr_ctx* ctx, const void* data, uint32_t length, int code);
int wdxr_add_opt_file(wdxr_ctx* ctx, const void* data, uint32_t length);
int wdxr_add_opt_email(wdxr_ctx* ctx, const void* data, uint32_t length);
int wdxr_add_opt_qry_string(wdxr_ctx* ctx, const void* data, uint32_t length);
int wdxr_add_opt_data_from_mem(wdxr_ctx* ctx, const void* data, uint32_t length);
int wdxr_add_opt_data_from_file(wdxr_ctx* ctx, int fd, uint32_t size);
int wdxr_add_opt_page(wdxr_ctx* ctx, uint32_t a, uint32_t b);
int wdxr_add_opt_disk_usage(wdxr_ctx* ctx, uint32_t a, uint32_t b);
int wdxr_add_opt_msgver(wdxr_ctx* ctx, uint32_t version);
int wdxr_add_opt_qry(wdxr_ctx* ctx, uint32_t a, uint32_t b, uint8_t c, const void* data, uint32_t length);
int wdxr_add_opt_delete_report(wdxr_ctx* ctx, uint32_t value, const void* data, uint32_t length);
int wdxr_add_opt_device_config(wdxr_ctx* ctx, const uint8_t* value);
int wdxr_add_opt_hainfo(wdxr_ctx* ctx, const wdxr_hainfo* info);
int wdxr_add_opt_ack(wdxr_ctx* ctx, int number);

// Transfer.
int wdxr_send_packet(wdxr_ctx* ctx);
int wdxr_recv_packet(wdxr_ctx* ctx, unsigned timeout_ms);
// Next option of a packet whose header length is big-endian; null at the end, and also for an
// option whose length is below its header or whose end lies beyond the packet.
wdxr_opt* wdxr_get_next_opt(void* packet, wdxr_opt* current);
int wdxr_recv_ack(wdxr_ctx* ctx, unsigned timeout_ms, int expected);
int wdxr_recv_ack_num(wdxr_ctx* ctx, unsigned timeout_ms);
int wdxr_send_ack(wdxr_ctx* ctx, int number);
// Scrambles (or unscrambles) payload bytes [12, length) of a packet in place.
void wdxr_scramble(uint8_t* packet, uint32_t length);

// Vocabulary.
const char* wdxr_get_packet_type_str(int code);
const char* wdxr_get_opt_code_str(int code);
const char* wdxr_get_ack_number_str(unsigned number);
const char* wdxr_get_ctx_err_str(int number);

// Requests.
int wdxr_list_iter_init(wdxr_ctx* ctx, wdxr_list_iter* iter);
int wdxr_list_iter_next(wdxr_list_iter* iter, char* buffer, size_t size);
int wdxr_send_quar_remove(wdxr_ctx* ctx, uint64_t id);
int wdxr_send_hainfo(wdxr_ctx* ctx, const wdxr_hainfo* info);

// Checks the first option of the packet in the buffer against an expected ACK number (the tail
// shared by the waiting and the non-waiting ACK receive).
int wdxr_check_ack(wdxr_ctx* ctx, int expected);
// The checks and unscrambling of a complete received packet.
int wdxr_check_recv_packet(wdxr_ctx* ctx);
// Scrambles an ended packet for sending when the context asks for it (never twice).
int wdxr_prepare_send(wdxr_ctx* ctx);
// Starts, fills and ends the ACK response packet with the given number (the head shared by the
// waiting and the non-waiting ACK send).
int wdxr_build_ack(wdxr_ctx* ctx, int number);
