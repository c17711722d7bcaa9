// Packet building, option walking, vocabulary and the receive checks of the appliance-transfer
// client. The far end of a socket pair plays the appliance with bytes written out by hand.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings.h"
#include "wdxr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v most significant byte first, shifting by 24, 16, 8 and 0, so 0x01020304 adds the bytes
// 1, 2, 3, 4.
void Be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// Reads four bytes as a big-endian value, the inverse of Be32.
uint32_t ReadBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Turns the i-th pair of lowercase hex characters of settings::appliance_pad into one byte, high
// nibble first. Callers pass i % 512, so it reads characters up to index 1023.
uint8_t PadByte(size_t i) {
  auto h = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  return uint8_t(h(settings::appliance_pad[2 * i]) << 4 | h(settings::appliance_pad[2 * i + 1]));
}

// A packet as an appliance writes it: header, then options (code, data).
Bytes Packet(uint8_t type, uint8_t flags, uint32_t seq, const std::vector<std::pair<uint8_t, Bytes>>& opts,
             bool scramble = false, uint8_t version = 1) {
  // Each option is laid out as its code, three zero bytes, a big-endian length that counts the 8
  // option-header bytes plus the data, and then the data. For example, option 1 carrying Ack(0)
  // has 3 data bytes and declares length 11.
  Bytes body;
  for (auto& [code, data] : opts) {
    body.push_back(code);
    body.insert(body.end(), 3, 0);
    Be32(body, uint32_t(data.size() + 8));
    body.insert(body.end(), data.begin(), data.end());
  }
  // Only the options are XORed with the pad, not the 12 header bytes, and the pad index starts
  // again every 512 bytes.
  if (scramble)
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= PadByte(i % 512);
  // Header: type, flags with bit 4 set when scrambled, version, a zero byte, then the sequence
  // number and the total length including these 12 bytes.
  Bytes p = {type, uint8_t(flags | (scramble ? 4 : 0)), version, 0};
  Be32(p, seq);
  Be32(p, uint32_t(body.size() + 12));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Builds a two-byte big-endian acknowledgement number followed by the text with no terminator.
// Ack(300) gives 0x01, 0x2c, 'x'.
Bytes Ack(uint16_t n, const std::string& text = "x") {
  Bytes d;
  d.reserve(2 + text.size());
  d.push_back(uint8_t(n >> 8));
  d.push_back(uint8_t(n));
  for (char ch : text) d.push_back(uint8_t(ch));
  return d;
}

// Holds a zeroed wdxr_ctx whose sock is one end of a socket pair, while far is the end the test
// writes and reads in the appliance's place. If socketpair fails, both stay -1 and the destructor
// closes nothing.
struct Ctx {
  std::unique_ptr<wdxr_ctx> ctx{new wdxr_ctx{}};
  int far = -1;
  Ctx() {
    ctx->sock = -1;
    ctx->version = 1;
    ctx->capacity = WDXR_BUF_CAPACITY;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      ctx->sock = sv[0];
      far = sv[1];
      // Only the library's end is made nonblocking. far stays blocking, so Put and Take wait on
      // it.
      fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    }
  }
  ~Ctx() {
    if (ctx->sock >= 0) close(ctx->sock);
    if (far >= 0) close(far);
  }
  // ASSERT_EQ inside a void helper only leaves Put. The failure is still recorded for the test.
  void Put(const Bytes& b) const { ASSERT_EQ(write(far, b.data(), b.size()), ssize_t(b.size())); }
  // Takes a single read of up to 70000 bytes. A failed read or end of stream yields an empty
  // vector.
  Bytes Take() const {
    Bytes out(70000);
    ssize_t n = read(far, out.data(), out.size());
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
  wdxr_ctx* operator->() const { return ctx.get(); }
  wdxr_ctx* get() const { return ctx.get(); }
};

// With no options, wdxr_end_packet leaves length 12. The header bytes are type 3, flags 0, the
// context version 1 and a zero byte.
TEST(WdxrPacket, SequenceNumbersAndResponses) {
  Ctx c;
  wdxr_start_packet(c.get(), 3);
  wdxr_end_packet(c.get());
  EXPECT_EQ(ReadBe32(c->buf + 4), 1u);
  EXPECT_EQ(Bytes(c->buf, c->buf + 4), (Bytes{3, 0, 1, 0}));
  EXPECT_EQ(ReadBe32(c->buf + 8), 12u);
  // The second packet takes the next counter value, 2.
  wdxr_start_packet(c.get(), 36);
  EXPECT_EQ(ReadBe32(c->buf + 4), 2u);

  c.Put(Packet(1, 0, 7, {{1, Ack(0)}}));
  ASSERT_EQ(wdxr_recv_packet(c.get(), 1000), 0);
  // A response reuses the sequence number of the packet just received, 7, and does not advance the
  // counter, which stays at 2.
  wdxr_start_packet(c.get(), WDXR_PKT_RESPONSE);
  EXPECT_EQ(ReadBe32(c->buf + 4), 7u);
  EXPECT_EQ(c->seq, 2u);
}

// The total is 12 header bytes plus 8 option-header bytes plus data, so fit = capacity − 20. One
// byte more is refused, and length stays at the bare header, 12.
TEST(WdxrPacket, CapacityIsEnforcedExactly) {
  Ctx c;
  wdxr_start_packet(c.get(), 4);
  std::vector<uint8_t> big(WDXR_BUF_CAPACITY);
  // 12 + 8 + data: exactly the capacity fits, one more byte does not.
  uint32_t fit = WDXR_BUF_CAPACITY - 12 - 8;
  EXPECT_EQ(wdxr_add_opt(c.get(), 7, big.data(), fit + 1), -1);
  EXPECT_EQ(c->last_err, WDXR_ERR_OVERFLOW);
  EXPECT_EQ(c->length, 12u);
  EXPECT_EQ(wdxr_add_opt(c.get(), 7, big.data(), fit), 0);
  EXPECT_EQ(c->length, uint32_t(WDXR_BUF_CAPACITY));
  // last_err is cleared so the next check shows the refusal sets it again. Once the buffer is
  // full, even an empty option of 8 bytes no longer fits.
  c->last_err = 0;
  EXPECT_EQ(wdxr_add_opt(c.get(), 7, big.data(), 0), -1);
  EXPECT_EQ(c->last_err, WDXR_ERR_OVERFLOW);
  // Lengths that would wrap a 32-bit sum are refused, not written.
  wdxr_start_packet(c.get(), 4);
  // 0xfffffff0 plus the option and packet headers passes 2^32.
  EXPECT_EQ(wdxr_add_opt_qry(c.get(), 1, 2, 3, big.data(), 0xfffffff0u), -1);
  EXPECT_EQ(wdxr_add_opt_delete_report(c.get(), 1, big.data(), 0xfffffff0u), -1);
  EXPECT_EQ(c->length, 12u);
}

// Declared lengths are worked out below. "abc" is stored with its terminator, so 8+4=12. Page and
// number are 4 big-endian bytes each, 16. qry is two 4-byte fields, one byte and the data,
// 8+4+4+1+2=19. Ack 5 carries the text "Invalid password" unterminated, 8+2+16=26. delete_report
// is two fields in host order, the data and a zero, 8+4+4+1+1=18.
TEST(WdxrPacket, OptionLayouts) {
  Ctx c;
  wdxr_start_packet(c.get(), 4);
  ASSERT_EQ(wdxr_add_opt_string(c.get(), 62, "abc"), 0);
  EXPECT_EQ(wdxr_add_opt_string(c.get(), 62, nullptr), -1);
  ASSERT_EQ(wdxr_add_opt_page(c.get(), 1, 0x01020304), 0);
  ASSERT_EQ(wdxr_add_opt_msgver(c.get(), 5), 0);
  ASSERT_EQ(wdxr_add_opt_qry(c.get(), 1, 2, 9, "zz", 2), 0);
  uint8_t dev = 0x5a;
  ASSERT_EQ(wdxr_add_opt_device_config(c.get(), &dev), 0);
  ASSERT_EQ(wdxr_add_opt_ack(c.get(), 5), 0);
  ASSERT_EQ(wdxr_add_opt_delete_report(c.get(), 0x11223344, "r", 1), 0);
  ASSERT_EQ(wdxr_add_opt_file(c.get(), "f", 1), 0);
  wdxr_end_packet(c.get());

  struct Want {
    uint8_t code;
    uint32_t length;
    Bytes data;
  };
  // The expected delete_report fields are copied from memory, so they follow the machine's own
  // byte order rather than big-endian.
  uint8_t le_value[4], le_one[4];
  uint32_t v = 0x11223344, one = 1;
  memcpy(le_value, &v, 4);
  memcpy(le_one, &one, 4);
  Bytes del(le_value, le_value + 4);
  del.insert(del.end(), le_one, le_one + 4);
  del.push_back('r');
  del.push_back(0);
  const Want want[] = {
      {62, 12, {'a', 'b', 'c', 0}},
      {8, 16, {0, 0, 0, 1, 1, 2, 3, 4}},
      {39, 12, {0, 0, 0, 5}},
      {9, 19, {0, 0, 0, 1, 0, 0, 0, 2, 9, 'z', 'z'}},
      {36, 9, {0x5a}},
      {1, 26, {0, 5, 'I', 'n', 'v', 'a', 'l', 'i', 'd', ' ', 'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}},
      {33, 18, del},
      {5, 9, {'f'}},
  };
  // Passing nullptr yields the first option. Each later call takes the previous option, and after
  // the last one it returns nullptr.
  wdxr_opt* o = nullptr;
  for (const Want& w : want) {
    o = wdxr_get_next_opt(c->buf, o);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->code, w.code);
    EXPECT_EQ(Bytes(o->reserved, o->reserved + 3), Bytes(3, 0));
    EXPECT_EQ(ReadBe32(o->length), w.length) << int(w.code);
    uint8_t* d = reinterpret_cast<uint8_t*>(o) + 8;
    EXPECT_EQ(Bytes(d, d + w.length - 8), w.data) << int(w.code);
  }
  EXPECT_EQ(wdxr_get_next_opt(c->buf, o), nullptr);
}

// Data layout: value at 0, member count at 4, then 16 member slots of 20 bytes (a 16-byte name and
// a 4-byte value) from 8 to 328. The group count follows at 328, then two groups of 328 bytes each
// from 332. That gives 8 + 332 + 2·328 = 996.
TEST(WdxrPacket, HaInfoOptionIs996BytesWithUnusedSlotsZero) {
  Ctx c;
  auto info = std::make_unique<wdxr_hainfo>();
  memset(info.get(), 0xee, sizeof *info);  // stale bytes must not leak into unused slots
  info->value = 7;
  info->member_count = 1;
  memcpy(info->members[0].name, "node-a\0\0\0\0\0\0\0\0\0\0", 16);
  info->members[0].value = 9;
  info->group_count = 99;  // above the two slots: clamped
  for (auto& g : info->groups) {
    g.value = 3;
    g.member_count = 0;
  }
  wdxr_start_packet(c.get(), WDXR_PKT_HAINFO);
  ASSERT_EQ(wdxr_add_opt_hainfo(c.get(), info.get()), 0);
  wdxr_end_packet(c.get());
  wdxr_opt* o = wdxr_get_next_opt(c->buf, nullptr);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->code, 252);
  ASSERT_EQ(ReadBe32(o->length), 996u);
  const uint8_t* d = reinterpret_cast<uint8_t*>(o) + 8;
  EXPECT_EQ(ReadBe32(d), 7u);
  EXPECT_EQ(ReadBe32(d + 4), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 8)), "node-a");
  EXPECT_EQ(ReadBe32(d + 24), 9u);
  // Slot 0 spans bytes 8–28, so the 15 unused slots make up the 300 zero bytes, despite the 0xee
  // fill.
  EXPECT_EQ(Bytes(d + 28, d + 8 + 320), Bytes(300, 0));
  // A group count of 99 is written as 2, the number of slots.
  EXPECT_EQ(ReadBe32(d + 328), 2u);
  EXPECT_EQ(ReadBe32(d + 332), 3u);
  EXPECT_EQ(ReadBe32(d + 332 + 328), 3u);
}

// The packet header declares 28 bytes (12 + 16), and the single option at offset 12 carries each
// bad length in turn. Below 8, zero, more than the 16 bytes left, and a value that wraps when
// added: each must stop the walk at the very first option.
TEST(WdxrPacket, OptionWalkStopsAtBadLengths) {
  struct Case {
    const char* name;
    uint32_t opt_len;
  };
  for (Case k : {Case{"below header", 7}, Case{"zero", 0}, Case{"past packet", 100}, Case{"huge", 0xfffffff8u}}) {
    Bytes p = {3, 0, 1, 0, 0, 0, 0, 1};
    Be32(p, 12 + 16);
    p.insert(p.end(), {5, 0, 0, 0});
    Be32(p, k.opt_len);
    p.insert(p.end(), 8, 'x');
    EXPECT_EQ(wdxr_get_next_opt(p.data(), nullptr), nullptr) << k.name;
  }
  // A header that claims more than the buffer never walks past it.
  Bytes p(WDXR_BUF_CAPACITY, 0);
  // The header declares 0xffffffff bytes. The first option has code 5 and length 8, and everything
  // after it is zero. The loop checks that every option header returned lies inside the buffer and
  // that the walk ends in under 100000 steps.
  p[8] = 0xff;
  p[9] = 0xff;
  p[10] = 0xff;
  p[11] = 0xff;
  p[12] = 5;
  p[15] = 0;
  p[16] = 0;
  p[17] = 0;
  p[18] = 0;
  p[19] = 8;
  wdxr_opt* o = wdxr_get_next_opt(p.data(), nullptr);
  int steps = 0;
  while (o != nullptr && steps < 100000) {
    ASSERT_LE(reinterpret_cast<uint8_t*>(o) + 8, p.data() + p.size());
    o = wdxr_get_next_opt(p.data(), o);
    ++steps;
  }
  EXPECT_LT(steps, 100000);
}

TEST(WdxrVocabulary, Texts) {
  // Code 0 gives an empty string, while codes outside the tables give "UNKNOWN". Acknowledgement
  // numbers outside the table give "Unknown".
  EXPECT_STREQ(wdxr_get_packet_type_str(0), "");
  EXPECT_STREQ(wdxr_get_packet_type_str(5), "RETREIVE_REQUEST");
  EXPECT_STREQ(wdxr_get_packet_type_str(251), "GET STATUS");
  EXPECT_STREQ(wdxr_get_packet_type_str(36), "UNKNOWN");
  EXPECT_STREQ(wdxr_get_packet_type_str(253), "UNKNOWN");
  EXPECT_STREQ(wdxr_get_opt_code_str(62), "UNKNOWN");
  EXPECT_STREQ(wdxr_get_opt_code_str(252), "HAINFO");
  EXPECT_STREQ(wdxr_get_opt_code_str(32), "TIMEZONE");
  EXPECT_STREQ(wdxr_get_opt_code_str(0), "");
  EXPECT_STREQ(wdxr_get_ack_number_str(20), "No privilege");
  EXPECT_STREQ(wdxr_get_ack_number_str(21), "Unknown");
  EXPECT_STREQ(wdxr_get_ack_number_str(unsigned(-1)), "Unknown");
  EXPECT_STREQ(wdxr_get_ctx_err_str(14), "unknown error");
  EXPECT_STREQ(wdxr_get_ctx_err_str(-1), "unknown error");
  EXPECT_STREQ(wdxr_get_ctx_err_str(13), "SSL connection error");
  // Error 1 is described by the current errno, so errno is set just before the call.
  errno = ENOENT;
  EXPECT_STREQ(wdxr_get_ctx_err_str(1), strerror(ENOENT));
}

TEST(WdxrTransfer, ScramblingUsesThePadCyclicallyAndOnlyOnce) {
  Ctx c;
  c->scrambling = 1;
  wdxr_start_packet(c.get(), 4);
  // 505 bytes of data plus 8 header bytes is 513, one more than the pad's 512 bytes. Since the
  // data is zero, each scrambled byte equals its pad byte, and byte 512 repeats pad byte 0.
  Bytes data(505, 0);  // 8 + 505 = 513 payload bytes
  ASSERT_EQ(wdxr_add_opt(c.get(), 7, data.data(), uint32_t(data.size())), 0);
  wdxr_end_packet(c.get());
  ASSERT_EQ(wdxr_send_packet(c.get()), 0);
  Bytes first = c.Take();
  ASSERT_EQ(first.size(), 12u + 513u);
  EXPECT_EQ(first[1], 4);
  // The unscrambled option header: code 7 and length 513 = 0x0201.
  Bytes plain = {7, 0, 0, 0, 0, 0, 0x02, 0x01};
  plain.resize(513, 0);
  for (size_t i = 0; i < 513; ++i) ASSERT_EQ(first[12 + i], plain[i] ^ PadByte(i % 512)) << i;
  EXPECT_EQ(first[12 + 512], PadByte(0));
  // Sent again: the bytes go out as they are, not scrambled a second time.
  ASSERT_EQ(wdxr_send_packet(c.get()), 0);
  EXPECT_EQ(c.Take(), first);
}

// The packet's scramble flag must match ctx->scrambling, or the receive fails with
// WDXR_ERR_ENCODING. Version 2 fails with WDXR_ERR_VERSION even when they match. On success the
// options are readable in plain form and flag bit 4 is clear.
TEST(WdxrTransfer, ReceiveChecksScramblingAgainstTheContext) {
  struct Case {
    const char* name;
    int ctx_scrambling;
    bool scrambled;
    uint8_t version;
    int rc, err;
  };
  const Case cases[] = {
      {.name = "plain/plain", .ctx_scrambling = 0, .scrambled = false, .version = 1, .rc = 0,
       .err = 0},
      {.name = "plain ctx, scrambled packet", .ctx_scrambling = 0, .scrambled = true, .version = 1,
       .rc = -1, .err = WDXR_ERR_ENCODING},
      {.name = "scrambled ctx, plain packet", .ctx_scrambling = 1, .scrambled = false,
       .version = 1, .rc = -1, .err = WDXR_ERR_ENCODING},
      {.name = "scrambled/scrambled", .ctx_scrambling = 1, .scrambled = true, .version = 1,
       .rc = 0, .err = 0},
      {.name = "scrambled, version 2", .ctx_scrambling = 1, .scrambled = true, .version = 2,
       .rc = -1, .err = WDXR_ERR_VERSION},
  };
  for (const Case& k : cases) {
    Ctx c;
    c->scrambling = k.ctx_scrambling;
    c.Put(Packet(1, 0, 3, {{62, {'h', 'e', 'l', 'l', 'o'}}}, k.scrambled, k.version));
    EXPECT_EQ(wdxr_recv_packet(c.get(), 1000), k.rc) << k.name;
    EXPECT_EQ(c->last_err, k.err) << k.name;
    if (k.rc == 0) {
      wdxr_opt* o = wdxr_get_next_opt(c->buf, nullptr);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(o) + 8, 5), "hello") << k.name;
      EXPECT_EQ(c->buf[1] & 4, 0) << k.name;
    }
  }
}

TEST(WdxrTransfer, ReceiveFramingErrors) {
  {
    // Only the 12 header bytes are sent. A declared 70000 exceeds the buffer.
    Ctx c;  // announced length beyond the buffer: refused once the header is in
    Bytes p = {1, 0, 1, 0, 0, 0, 0, 1};
    Be32(p, 70000);
    c.Put(p);
    EXPECT_EQ(wdxr_recv_packet(c.get(), 1000), -1);
    EXPECT_EQ(c->last_err, WDXR_ERR_PKT_TOO_LONG);
  }
  {
    // Bytes beyond the announced length are reported as WDXR_ERR_PKT_TOO_SHORT.
    Ctx c;  // two packets in one read
    Bytes p = Packet(1, 0, 1, {{1, Ack(0)}});
    Bytes two = p;
    two.insert(two.end(), p.begin(), p.end());
    c.Put(two);
    EXPECT_EQ(wdxr_recv_packet(c.get(), 1000), -1);
    EXPECT_EQ(c->last_err, WDXR_ERR_PKT_TOO_SHORT);
  }
  {
    Ctx c;  // closed mid-packet
    // Only 60 of the 12+8+100 = 120 bytes arrive before the peer closes.
    Bytes p = Packet(1, 0, 1, {{7, Bytes(100, 1)}});
    p.resize(60);
    c.Put(p);
    close(c.far);
    c.far = -1;
    EXPECT_EQ(wdxr_recv_packet(c.get(), 1000), -1);
    EXPECT_EQ(c->last_err, WDXR_ERR_PEER_CLOSED);
  }
  {
    Ctx c;  // nothing arrives
    EXPECT_EQ(wdxr_recv_packet(c.get(), 100), -1);
    EXPECT_EQ(c->last_err, WDXR_ERR_TIMEOUT);
  }
  {
    Ctx c;  // a packet in pieces is assembled
    // 12+8+3000 = 3020 bytes go out in writes of 1000, 1000, 1000 and 20, with 20 ms pauses. The
    // receive must keep reading until the announced length.
    Bytes p = Packet(1, 0, 1, {{7, Bytes(3000, 2)}});
    std::thread t([&] {
      for (size_t i = 0; i < p.size(); i += 1000) {
        write(c.far, p.data() + i, std::min<size_t>(1000, p.size() - i));
        usleep(20000);
      }
    });
    EXPECT_EQ(wdxr_recv_packet(c.get(), 2000), 0);
    t.join();
    EXPECT_EQ(c->length, p.size());
  }
}

TEST(WdxrTransfer, AcknowledgementChecks) {
  struct Case {
    const char* name;
    Bytes packet;
    int expected, rc, err, last_ack;
  };
  // A nonzero acknowledgement number makes wdxr_recv_ack fail and records the number in last_ack.
  // 5 comes back as −5, but 300 comes back as −1. A wrong option code, no option at all, or an ACK
  // with a single data byte gives WDXR_ERR_OPT_CODE.
  const Case cases[] = {
      {"match", Packet(1, 0, 1, {{1, Ack(0)}}), 0, 0, 0, 0},
      {"number 5", Packet(1, 0, 1, {{1, Ack(5)}}), 0, -5, WDXR_ERR_ACK_NUM, 5},
      {"number 300", Packet(1, 0, 1, {{1, Ack(300)}}), 0, -1, WDXR_ERR_ACK_NUM, 300},
      {"not an ACK", Packet(1, 0, 1, {{2, Ack(0)}}), 0, -1, WDXR_ERR_OPT_CODE, 0},
      {"no option", Packet(1, 0, 1, {}), 0, -1, WDXR_ERR_OPT_CODE, 0},
      {"ACK too short", Packet(1, 0, 1, {{1, {0}}}), 0, -1, WDXR_ERR_OPT_CODE, 0},
  };
  for (const Case& k : cases) {
    Ctx c;
    c.Put(k.packet);
    EXPECT_EQ(wdxr_recv_ack(c.get(), 1000, k.expected), k.rc) << k.name;
    EXPECT_EQ(c->last_err, k.err) << k.name;
    EXPECT_EQ(c->last_ack, k.last_ack) << k.name;
  }
  Ctx c;
  c.Put(Packet(1, 0, 1, {{1, Ack(513)}}));
  // wdxr_recv_ack_num returns the received number itself, here 513.
  EXPECT_EQ(wdxr_recv_ack_num(c.get(), 1000), 513);
}

TEST(WdxrTransfer, SendAckAndBrokenPipe) {
  Ctx c;
  ASSERT_EQ(wdxr_send_ack(c.get(), 7), 0);
  Bytes got = c.Take();
  // Type 1, version 1, sequence 0 from the zeroed context, and total 36. The option length is 24 =
  // 8 + 2 + 14, and the text "File not exist" has no terminator.
  Bytes want = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 12 + 8 + 2 + 14, 1, 0, 0, 0, 0, 0, 0, 24, 0, 7};
  std::string text = "File not exist";
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(got, want);
  // A write to a closed peer is an error of the send, not the end of the process.
  close(c.far);
  c.far = -1;
  wdxr_start_packet(c.get(), 4);
  wdxr_end_packet(c.get());
  EXPECT_EQ(wdxr_send_packet(c.get()), -1);
  EXPECT_EQ(c->last_err, WDXR_ERR_PEER_CLOSED);
}

TEST(WdxrPacket, DataFromFile) {
  Ctx c;
  char path[] = "/tmp/wdxr_dataXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Unlinking right after creation removes the file once fd is closed.
  unlink(path);
  ASSERT_EQ(write(fd, "abcdef", 6), 6);
  lseek(fd, 0, SEEK_SET);
  wdxr_start_packet(c.get(), 4);
  // A short read declares only what was read.
  ASSERT_EQ(wdxr_add_opt_data_from_file(c.get(), fd, 100), 0);
  wdxr_end_packet(c.get());
  wdxr_opt* o = wdxr_get_next_opt(c->buf, nullptr);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(ReadBe32(o->length), 14u);
  EXPECT_EQ(c->length, 26u);
  close(fd);
  // A read from the closed descriptor fails with WDXR_ERR_SYSCALL and leaves the packet at 26
  // bytes.
  EXPECT_EQ(wdxr_add_opt_data_from_file(c.get(), fd, 4), -1);
  EXPECT_EQ(c->last_err, WDXR_ERR_SYSCALL);
  EXPECT_EQ(c->length, 26u);
}

}  // namespace
