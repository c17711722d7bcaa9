// Requests built directly on the packet layer: list iteration, quarantine removal, HA information.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "wdxr.h"

namespace {

enum { ANSWER_TIMEOUT_MS = 30000, LIST_ENDED = 2 };

}  // namespace

int wdxr_list_iter_init(wdxr_ctx* ctx, wdxr_list_iter* iter) {
  if (ctx == nullptr || iter == nullptr) return -1;
  iter->ctx = ctx;
  iter->cur = nullptr;
  iter->received = 0;
  if (wdxr_start_packet(ctx, WDXR_PKT_LIST_REQUEST) != 0 || wdxr_end_packet(ctx) != 0) return -1;
  return wdxr_send_packet(ctx);
}

int wdxr_list_iter_next(wdxr_list_iter* iter, char* buffer, size_t size) {
  if (iter == nullptr || iter->ctx == nullptr || buffer == nullptr) return -1;
  wdxr_ctx* ctx = iter->ctx;
  if (iter->received == LIST_ENDED) return 0;
  if (!iter->received) {
    iter->received = 1;
    if (wdxr_recv_packet(ctx, ANSWER_TIMEOUT_MS) != 0) return -1;
    iter->cur = nullptr;
  }
  wdxr_opt* opt;
  while ((opt = wdxr_get_next_opt(ctx->buf, iter->cur)) == nullptr) {
    int chunk = reinterpret_cast<wdxr_hdr*>(ctx->buf)->flags & WDXR_FLAG_CHUNK_MASK;
    if (wdxr_send_ack(ctx, 0) != 0) return -1;
    if (chunk != WDXR_CHUNK_MORE) {
      // The buffer now holds our ACK: the end stays the end on a further call.
      iter->cur = nullptr;
      iter->received = LIST_ENDED;
      return 0;
    }
    printf("recv chunked");
    if (wdxr_recv_packet(ctx, ANSWER_TIMEOUT_MS) != 0) return -1;
    iter->cur = nullptr;
  }
  iter->cur = opt;
  uint32_t n = wdxr_opt_data_len(opt);
  if (n == 0) {
    ctx->last_err = WDXR_ERR_PKT_TOO_SHORT;
    return -1;
  }
  if (n >= size) {
    ctx->last_err = WDXR_ERR_OVERFLOW;
    return -1;
  }
  const uint8_t* data = wdxr_opt_data(opt);
  if (memchr(data, 0, n) != nullptr) {
    ctx->last_err = WDXR_ERR_PKT_TOO_SHORT;
    return -1;
  }
  memcpy(buffer, data, n);
  buffer[n] = '\0';
  return 1;
}

int wdxr_send_quar_remove(wdxr_ctx* ctx, uint64_t id) {
  if (ctx == nullptr) return -1;
  char text[64];
  int n = snprintf(text, sizeof text, "%" PRIx64, id);
  if (wdxr_start_packet(ctx, WDXR_PKT_REMOVE_REQUEST) != 0 || wdxr_add_opt_file(ctx, text, uint32_t(n)) != 0 ||
      wdxr_end_packet(ctx) != 0 || wdxr_send_packet(ctx) != 0)
    return -1;
  return wdxr_recv_ack(ctx, ANSWER_TIMEOUT_MS, 0) == 0 ? 0 : -1;
}

int wdxr_send_hainfo(wdxr_ctx* ctx, const wdxr_hainfo* info) {
  if (ctx == nullptr || info == nullptr) return -1;
  if (wdxr_start_packet(ctx, WDXR_PKT_HAINFO) != 0 || wdxr_add_opt_hainfo(ctx, info) != 0 ||
      wdxr_end_packet(ctx) != 0 || wdxr_send_packet(ctx) != 0)
    return -1;
  return wdxr_recv_ack(ctx, ANSWER_TIMEOUT_MS, 0) == 0 ? 0 : -1;
}
