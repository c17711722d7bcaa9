// Building appliance-transfer packets in place in the context's buffer.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "wdxr.h"

uint32_t wdxr_get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void wdxr_put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t wdxr_opt_data_len(const wdxr_opt* opt) {
  uint32_t len = wdxr_get_be32(opt->length);
  return len > WDXR_OPT_HDR_LEN ? len - WDXR_OPT_HDR_LEN : 0;
}

int wdxr_start_packet(wdxr_ctx* ctx, int type) {
  if (ctx == nullptr) return -1;
  auto* hdr = reinterpret_cast<wdxr_hdr*>(ctx->buf);
  hdr->type = uint8_t(type);
  hdr->flags = 0;
  hdr->version = WDXR_VERSION;
  hdr->reserved = 0;
  // A response answers the packet just received and keeps its sequence number.
  if (hdr->type != WDXR_PKT_RESPONSE) wdxr_put_be32(hdr->seq, ++ctx->seq);
  ctx->length = WDXR_HDR_LEN;
  return 0;
}

namespace {

// Reserves an option of `data_len` bytes and writes its header; null (last error 2) when the
// packet would outgrow the buffer. `declared` is the length written into the option header.
uint8_t* reserve_opt(wdxr_ctx* ctx, int code, uint32_t data_len, uint32_t declared) {
  uint64_t end = uint64_t{ctx->length} + WDXR_OPT_HDR_LEN + data_len;
  if (ctx->length < WDXR_HDR_LEN || end > WDXR_BUF_CAPACITY) {
    ctx->last_err = WDXR_ERR_OVERFLOW;
    return nullptr;
  }
  auto* opt = reinterpret_cast<wdxr_opt*>(ctx->buf + ctx->length);
  opt->code = uint8_t(code);
  memset(opt->reserved, 0, sizeof opt->reserved);
  wdxr_put_be32(opt->length, declared);
  return ctx->buf + ctx->length + WDXR_OPT_HDR_LEN;
}

}  // namespace

int wdxr_add_opt(wdxr_ctx* ctx, int code, const void* data, uint32_t length) {
  if (ctx == nullptr || (data == nullptr && length != 0)) return -1;
  uint8_t* p = reserve_opt(ctx, code, length, length + WDXR_OPT_HDR_LEN);
  if (p == nullptr) return -1;
  if (length != 0) memcpy(p, data, length);
  ctx->length += WDXR_OPT_HDR_LEN + length;
  return 0;
}

int wdxr_end_packet(wdxr_ctx* ctx) {
  if (ctx == nullptr) return -1;
  wdxr_put_be32(reinterpret_cast<wdxr_hdr*>(ctx->buf)->length, ctx->length);
  return 0;
}

int wdxr_add_opt_string(wdxr_ctx* ctx, int code, const char* text) {
  if (text == nullptr) return -1;
  size_t n = strlen(text) + 1;
  if (n > WDXR_BUF_CAPACITY) {
    if (ctx != nullptr) ctx->last_err = WDXR_ERR_OVERFLOW;
    return -1;
  }
  return wdxr_add_opt(ctx, code, text, uint32_t(n));
}

int wdxr_add_opt_username(wdxr_ctx* ctx, const void* data, uint32_t length) {
  return wdxr_add_opt(ctx, WDXR_OPT_USERNAME, data, length);
}
int wdxr_add_opt_password(wdxr_ctx* ctx, const void* data, uint32_t length) {
  return wdxr_add_opt(ctx, WDXR_OPT_PASSWORD, data, length);
}
int wdxr_add_opt_file_type(wdxr_ctx* ctx, const void* data, uint32_t length, int code) {
  return wdxr_add_opt(ctx, code, data, length);
}
int wdxr_add_opt_file(wdxr_ctx* ctx, const void* data, uint32_t length) {
  return wdxr_add_opt(ctx, WDXR_OPT_FILE, data, length);
}
int wdxr_add_opt_email(wdxr_ctx* ctx, const void* data, uint32_t length) {
  return wdxr_add_opt(ctx, WDXR_OPT_EMAIL, data, length);
}
int wdxr_add_opt_qry_string(wdxr_ctx* ctx, const void* data, uint32_t length) {
  return wdxr_add_opt(ctx, WDXR_OPT_STRING_QUERY, data, length);
}
int wdxr_add_opt_data_from_mem(wdxr_ctx* ctx, const void* data, uint32_t length) {
  return wdxr_add_opt(ctx, WDXR_OPT_DATA, data, length);
}

int wdxr_add_opt_data_from_file(wdxr_ctx* ctx, int fd, uint32_t size) {
  if (ctx == nullptr) return -1;
  uint8_t* p = reserve_opt(ctx, WDXR_OPT_DATA, size, size + WDXR_OPT_HDR_LEN);
  if (p == nullptr) return -1;
  ssize_t got = read(fd, p, size);
  if (got < 0) {
    ctx->last_err = WDXR_ERR_SYSCALL;
    return -1;
  }
  // A short read must not send bytes that were never read: the option carries what arrived.
  wdxr_put_be32(reinterpret_cast<wdxr_opt*>(p - WDXR_OPT_HDR_LEN)->length, uint32_t(got) + WDXR_OPT_HDR_LEN);
  ctx->length += WDXR_OPT_HDR_LEN + uint32_t(got);
  return 0;
}

namespace {

int add_two(wdxr_ctx* ctx, int code, uint32_t a, uint32_t b) {
  uint8_t data[8];
  wdxr_put_be32(data, a);
  wdxr_put_be32(data + 4, b);
  return wdxr_add_opt(ctx, code, data, sizeof data);
}

}  // namespace

int wdxr_add_opt_page(wdxr_ctx* ctx, uint32_t a, uint32_t b) { return add_two(ctx, WDXR_OPT_PAGE, a, b); }
int wdxr_add_opt_disk_usage(wdxr_ctx* ctx, uint32_t a, uint32_t b) {
  return add_two(ctx, WDXR_OPT_DISK_USAGE, a, b);
}

int wdxr_add_opt_msgver(wdxr_ctx* ctx, uint32_t version) {
  uint8_t data[4];
  wdxr_put_be32(data, version);
  return wdxr_add_opt(ctx, WDXR_OPT_MSGVER, data, sizeof data);
}

namespace {

// Adds an option of nine bytes and `length` more to the packet and returns where its data start,
// for the caller to fill; null for a null context, null data with a length, or a packet that
// would outgrow the buffer (last error 2).
uint8_t* add_nine_and(wdxr_ctx* ctx, int code, const void* data, uint32_t length) {
  if (ctx == nullptr || (data == nullptr && length != 0)) return nullptr;
  if (length > WDXR_BUF_CAPACITY) {
    ctx->last_err = WDXR_ERR_OVERFLOW;
    return nullptr;
  }
  uint8_t* p = reserve_opt(ctx, code, length + 9, length + 17);
  if (p != nullptr) ctx->length += length + 17;
  return p;
}

}  // namespace

int wdxr_add_opt_qry(wdxr_ctx* ctx, uint32_t a, uint32_t b, uint8_t c, const void* data, uint32_t length) {
  uint8_t* p = add_nine_and(ctx, WDXR_OPT_QUERY, data, length);
  if (p == nullptr) return -1;
  wdxr_put_be32(p, a);
  wdxr_put_be32(p + 4, b);
  p[8] = c;
  if (length != 0) memcpy(p + 9, data, length);
  return 0;
}

int wdxr_add_opt_delete_report(wdxr_ctx* ctx, uint32_t value, const void* data, uint32_t length) {
  // The appliances expect one byte more than the two numbers and the text; it is written as a
  // zero so that the declared option holds no stale buffer contents.
  uint8_t* p = add_nine_and(ctx, WDXR_OPT_DELETE_REPORT, data, length);
  if (p == nullptr) return -1;
  uint32_t one = 1;  // both numbers travel in the machine's own byte order
  memcpy(p, &value, 4);
  memcpy(p + 4, &one, 4);
  if (length != 0) memcpy(p + 8, data, length);
  p[8 + length] = 0;
  return 0;
}

int wdxr_add_opt_device_config(wdxr_ctx* ctx, const uint8_t* value) {
  if (value == nullptr) return -1;
  return wdxr_add_opt(ctx, WDXR_OPT_DEVICE_CONFIG, value, 1);
}

namespace {

enum { HAINFO_MEMBER_LEN = 20, HAINFO_GROUP_LEN = 8 + 16 * HAINFO_MEMBER_LEN, HAINFO_LEN = 988 };

uint8_t* put_members(uint8_t* p, const wdxr_hainfo_member* members, uint32_t count) {
  for (uint32_t i = 0; i < 16; ++i, p += HAINFO_MEMBER_LEN) {
    if (i >= count) continue;  // unused slots stay zero
    memcpy(p, members[i].name, 16);
    wdxr_put_be32(p + 16, members[i].value);
  }
  return p;
}

}  // namespace

int wdxr_add_opt_hainfo(wdxr_ctx* ctx, const wdxr_hainfo* info) {
  if (ctx == nullptr || info == nullptr) return -1;
  uint8_t data[HAINFO_LEN] = {};
  // Counts above the slots are clamped so that no slot beyond the record is read.
  uint32_t members = info->member_count > 16 ? 16 : info->member_count;
  uint32_t groups = info->group_count > 2 ? 2 : info->group_count;
  uint8_t* p = data;
  wdxr_put_be32(p, info->value);
  wdxr_put_be32(p + 4, members);
  p = put_members(p + 8, info->members, members);
  wdxr_put_be32(p, groups);
  p += 4;
  for (uint32_t g = 0; g < 2; ++g, p += HAINFO_GROUP_LEN) {
    if (g >= groups) continue;
    uint32_t gm = info->groups[g].member_count > 16 ? 16 : info->groups[g].member_count;
    wdxr_put_be32(p, info->groups[g].value);
    wdxr_put_be32(p + 4, gm);
    put_members(p + 8, info->groups[g].members, gm);
  }
  return wdxr_add_opt(ctx, WDXR_OPT_HAINFO, data, sizeof data);
}

int wdxr_add_opt_ack(wdxr_ctx* ctx, int number) {
  const char* text = wdxr_get_ack_number_str(unsigned(number));
  size_t n = strlen(text);
  uint8_t data[2 + 64];
  data[0] = uint8_t(number >> 8);
  data[1] = uint8_t(number);
  memcpy(data + 2, text, n);
  return wdxr_add_opt(ctx, WDXR_OPT_ACK, data, uint32_t(2 + n));
}

int wdxr_build_ack(wdxr_ctx* ctx, int number) {
  if (ctx == nullptr) return -1;
  if (wdxr_start_packet(ctx, WDXR_PKT_RESPONSE) != 0 || wdxr_add_opt_ack(ctx, number) != 0 ||
      wdxr_end_packet(ctx) != 0)
    return -1;
  return 0;
}
