// The appliance-transfer packet reader against an appliance whose packet is the fuzzer's bytes.
// The first byte chooses the connection: with bit 0 set the context requires scrambled packets,
// and the peer scrambles the payload and sets the flag as such an appliance does; with it clear
// both sides stay plain. The rest is the packet. The receive must come to the outcome its framing
// rules give, a received packet must be the one sent, and the option walk must stay inside the
// packet and stop only where no whole option is left.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peer.h"
#include "settings.h"
#include "wdxr.h"
#include "wdxr_client.h"

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Decoded here on its own, so that a fault in the client's pad shows as a packet that arrives
// other than it was sent.
const std::vector<std::uint8_t>& Pad() {
  static const std::vector<std::uint8_t> pad = [] {
    std::vector<std::uint8_t> bytes(WDXR_PAD_LEN);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(std::stoul(std::string(settings::appliance_pad + 2 * i, 2), nullptr, 16));
    return bytes;
  }();
  return pad;
}

// What the receive may come to for `packet` on the wire: `error` (0 for a packet taken), or
// `taken` as well when more bytes follow a packet of a sound length (a read can end right at its
// end, and the packet is then taken whole).
struct Outcome {
  int error;
  int taken;
};

Outcome Expected(const std::vector<std::uint8_t>& packet, bool scrambled) {
  if (packet.size() < WDXR_HDR_LEN) return {WDXR_ERR_PEER_CLOSED, WDXR_ERR_PEER_CLOSED};
  const std::uint32_t length = Be32(&packet[8]);
  if (length > WDXR_BUF_CAPACITY) return {WDXR_ERR_PKT_TOO_LONG, WDXR_ERR_PKT_TOO_LONG};
  if (length < WDXR_HDR_LEN) return {WDXR_ERR_PKT_TOO_SHORT, WDXR_ERR_PKT_TOO_SHORT};
  if (packet.size() < length) return {WDXR_ERR_PEER_CLOSED, WDXR_ERR_PEER_CLOSED};
  int taken = WDXR_OK;
  if (scrambled && packet[2] != WDXR_VERSION) taken = WDXR_ERR_VERSION;
  if (!scrambled && (packet[1] & WDXR_FLAG_SCRAMBLED)) taken = WDXR_ERR_ENCODING;
  return {packet.size() == length ? taken : int{WDXR_ERR_PKT_TOO_SHORT}, taken};
}

// Walks every option of the received packet; `sent` is the packet as it was before scrambling.
void WalkOptions(wdxr_ctx& ctx, const std::vector<std::uint8_t>& sent) {
  std::uint8_t* const packet = ctx.buf;
  const std::uint32_t end = ctx.length;
  std::uint32_t pos = WDXR_HDR_LEN;
  for (wdxr_opt* opt = wdxr_get_next_opt(packet, nullptr); opt != nullptr; opt = wdxr_get_next_opt(packet, opt)) {
    if (reinterpret_cast<std::uint8_t*>(opt) != packet + pos || end - pos < WDXR_OPT_HDR_LEN) std::abort();
    const std::uint32_t length = Be32(&sent[pos + 4]);
    if (length < WDXR_OPT_HDR_LEN || length > end - pos || wdxr_opt_data_len(opt) != length - WDXR_OPT_HDR_LEN)
      std::abort();
    pos += length;
  }
  if (end - pos >= WDXR_OPT_HDR_LEN) {
    const std::uint32_t length = Be32(&sent[pos + 4]);
    if (length >= WDXR_OPT_HDR_LEN && length <= end - pos) std::abort();
  }
  // The acknowledgement check reads the first option's data: only ACK 0 passes.
  const bool ack_zero = end - WDXR_HDR_LEN >= WDXR_OPT_HDR_LEN + 2 && sent[12] == WDXR_OPT_ACK &&
                        Be32(&sent[16]) >= WDXR_OPT_HDR_LEN + 2 && Be32(&sent[16]) <= end - WDXR_HDR_LEN &&
                        sent[20] == 0 && sent[21] == 0;
  if ((wdxr_check_ack(&ctx, 0) == 0) != ack_zero) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The acknowledgement check prints the code of a first option that is not an ACK.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool scrambled = (data[0] & 1) != 0;
  const std::vector<std::uint8_t> packet(data + 1, data + size);
  std::vector<std::uint8_t> wire = packet;
  if (scrambled) {
    if (wire.size() > 1) wire[1] |= WDXR_FLAG_SCRAMBLED;
    for (std::size_t i = WDXR_HDR_LEN; i < wire.size(); ++i) wire[i] ^= Pad()[(i - WDXR_HDR_LEN) % WDXR_PAD_LEN];
  }
  const Outcome expected = Expected(wire, scrambled);

  auto ctx = std::make_unique<wdxr_ctx>();
  fuzz::Peer peer(wire.data(), wire.size());
  wdxr_conn_params params{};
  params.addr = htonl(INADDR_LOOPBACK);
  params.port = static_cast<std::uint16_t>(std::stoi(peer.port()));
  params.timeout = 5;
  params.flags = scrambled ? 1 : 0;
  if (wdxr_velkarin_connect(ctx.get(), &params) != 0) std::abort();
  // The peer ends its sending side after the packet: no receive waits for the time-out.
  const int rc = wdxr_recv_packet(ctx.get(), 5000);
  const int error = rc == 0 ? WDXR_OK : ctx->last_err;
  if (rc != 0 && rc != -1) std::abort();
  if (error != expected.error && error != expected.taken) std::abort();
  if (rc == 0) {
    // The packet arrives as sent, with the scrambled flag cleared once it is unscrambled.
    std::vector<std::uint8_t> want(packet.begin(), packet.begin() + Be32(&packet[8]));
    want[1] &= static_cast<std::uint8_t>(~WDXR_FLAG_SCRAMBLED);
    if (ctx->length != want.size() || std::memcmp(ctx->buf, want.data(), want.size()) != 0) std::abort();
    WalkOptions(*ctx, want);
  }
  wdxr_close_client(ctx.get());
  return 0;
}
