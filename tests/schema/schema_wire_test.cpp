// Reads hand-made wire bytes into the generated classes. The bytes are written out here tag by
// tag rather than produced by the generated serializers, which would agree with a wrong field
// number in the schema instead of catching it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "ecdata.pb.h"
#include "vlkconfig.pb.h"

namespace {

// Each int becomes one byte of the string, so tables can list raw wire bytes, including those
// above 0x7F. A 0x00 in the list stays in the string instead of ending it.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The reading contract: a failed parse leaves the message at its defaults.
template <typename T>
bool Read(const std::string& wire, T* m) {
  // ParseFromString clears the message before reading, but a failed parse may leave fields that
  // were already read. Clear makes every failed Read end at the declared defaults, which
  // BrokenInputFailsAndClears and the last check of EcdataSerialAndReservedNumbers depend on.
  bool ok = m->ParseFromString(wire);
  if (!ok) m->Clear();
  return ok;
}

using System = velkarin_configuration_t_system_t;

// Reads only through getters, which give the declared defaults whether a sub-message is absent or
// present but empty, so this passes in both cases; presence is checked separately where it
// matters.
void ExpectSystemDefaults(const System& s) {
  const auto& u = s.update();
  EXPECT_FALSE(u.use_custom_server());
  EXPECT_EQ(u.server(), "");
  EXPECT_EQ(u.port(), 80);
  EXPECT_EQ(u.timeout(), 60);
  EXPECT_EQ(u.failoverport(), 8000);
  EXPECT_TRUE(u.fail_over_to_qob());
  EXPECT_TRUE(u.use_proxy_when_fail_over_to_qob());
  EXPECT_TRUE(u.submit_virus_info_to_zrv());
  EXPECT_EQ(u.update_action(), "notify_only");
  EXPECT_EQ(u.restrict_services_to_regions(), "");
  EXPECT_EQ(u.use_legacy_qob(), 1);
  EXPECT_EQ(u.ocsp_mode(), 1);
  const auto& p = s.proxy();
  EXPECT_FALSE(p.update());
  EXPECT_EQ(p.type(), "http");
  EXPECT_EQ(p.address(), "");
  EXPECT_EQ(p.port(), 80);
  EXPECT_EQ(p.username(), "");
  EXPECT_EQ(p.password(), "");
  EXPECT_FALSE(p.fail_over_to_qob());
  EXPECT_FALSE(s.log_settings().remote_logging().log_upload_enabled());
  EXPECT_EQ(s.certificates().ca().certificate_size(), 0);
}

// An empty string is a valid message with no fields, so parsing succeeds and every field keeps its
// default.
TEST(SchemaWire, EmptySystemReadsAllDefaults) {
  System s;
  ASSERT_TRUE(Read("", &s));
  ExpectSystemDefaults(s);
}

// Input that breaks the wire format fails and leaves a cleared message, also when the message
// held values before.
TEST(SchemaWire, BrokenInputFailsAndClears) {
  // Each wire starts something its bytes never complete. For example, the first declares a 5-byte
  // body for field 4 but only 3 bytes follow; 0x2C is field 5 with the end-group wire type; 0x00
  // is a tag for field 0.
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"length runs past the end", Bytes({0x22, 0x05, 0x12, 0x03, 'a'})},
      {"cut inside a nested string", Bytes({0x22, 0x05, 0x12, 0x03, 'a', 'b'})},
      {"truncated varint", Bytes({0x22, 0x02, 0x18, 0x80})},
      {"truncated tag", Bytes({0x22, 0x00, 0x80})},
      {"truncated length", Bytes({0x22})},
      {"field number 0", Bytes({0x00, 0x01})},
      {"group end without start", Bytes({0x2C})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    System s;
    // Non-default values are set first, so finding defaults afterwards proves Read cleared the
    // message rather than merely leaving it untouched.
    s.mutable_update()->set_port(1234);
    s.mutable_proxy()->set_type("socks5");
    EXPECT_FALSE(Read(c.wire, &s));
    EXPECT_FALSE(s.has_update());
    ExpectSystemDefaults(s);
  }
}

TEST(SchemaWire, ParseStartsFromAClearedMessage) {
  System s;
  s.mutable_update()->set_server("stale.example.org");
  // Only proxy is sent, so the stale server can disappear only because parsing starts from a
  // cleared message.
  ASSERT_TRUE(Read(Bytes({0x1A, 0x02, 0x08, 0x01}), &s));  // proxy { update: true }
  EXPECT_EQ(s.update().server(), "");
  EXPECT_TRUE(s.proxy().update());
  // Fields the bytes leave out of proxy keep their declared defaults even though proxy itself is
  // now present.
  EXPECT_EQ(s.proxy().type(), "http");
  EXPECT_EQ(s.proxy().port(), 80);
}

TEST(SchemaWire, ServerAloneKeepsDefaultPorts) {
  System s;
  // update { server: "upd.example.net" }
  std::string host = "upd.example.net";
  // The outer length counts the inner tag 0x12 and its one length byte, so 15 characters give an
  // outer 17 and an inner 15. This holds only while host is under 128 bytes, since each length is
  // written as a single-byte varint.
  std::string wire = Bytes({0x22, static_cast<int>(host.size() + 2), 0x12,
                            static_cast<int>(host.size())}) + host;
  ASSERT_TRUE(Read(wire, &s));
  EXPECT_EQ(s.update().server(), host);
  EXPECT_EQ(s.update().port(), 80);
  EXPECT_EQ(s.update().failoverport(), 8000);
}

// Each body goes inside update, field 4. 0x60 is field 12 and 0x18 is field 3, both as varints, so
// cases that omit field 12 expect its default 1. A negative int32 travels as a ten-byte varint
// sign-extended to 64 bits and reads back as -1. Field 99 with the varint type has tag 99*8 = 792,
// written 0x98 0x06; the parser skips it and its value 7, then still reads port 5.
TEST(SchemaWire, ScalarValues) {
  struct Case {
    const char* what;
    std::string update_body;
    int legacy;
    int port;
  } cases[] = {
      {"legacy 0", Bytes({0x60, 0x00}), 0, 80},
      {"legacy 2", Bytes({0x60, 0x02}), 2, 80},
      {"legacy -1 as ten bytes",
       Bytes({0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), -1, 80},
      {"port sent twice keeps the last", Bytes({0x18, 0x01, 0x18, 0x02}), 1, 2},
      {"port sent as its default", Bytes({0x18, 0x50}), 1, 80},
      {"unknown field 99 between", Bytes({0x98, 0x06, 0x07, 0x18, 0x05}), 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    System s;
    // A one-byte length is enough because the longest body here is 11 bytes.
    std::string wire = Bytes({0x22, static_cast<int>(c.update_body.size())}) + c.update_body;
    ASSERT_TRUE(Read(wire, &s));
    EXPECT_EQ(s.update().use_legacy_qob(), c.legacy);
    EXPECT_EQ(s.update().port(), c.port);
    // failoverport is never sent, so every case must still read 8000.
    EXPECT_EQ(s.update().failoverport(), 8000);
  }
}

TEST(SchemaWire, BoolFromAnyNonZeroVarint) {
  velkarin_configuration_t_ztna_t z;
  // 0x08 is field 1 as a varint with value 2; a bool field reads any nonzero varint as true.
  ASSERT_TRUE(Read(Bytes({0x08, 0x02}), &z));
  EXPECT_TRUE(z.enabled());
}

TEST(SchemaWire, WrongWireTypeStaysOutOfTheField) {
  velkarin_configuration_t_vulnerability_scan_t v;
  // proxy_enabled (4, bool) sent length-delimited, then scan_on_signature_update (3) = 0.
  ASSERT_TRUE(Read(Bytes({0x22, 0x01, 0x01, 0x18, 0x00}), &v));
  // A bool field sent with the length-delimited type does not set the field; the parser keeps
  // those bytes among the unknown fields, as the last check shows.
  EXPECT_FALSE(v.has_proxy_enabled());
  EXPECT_FALSE(v.proxy_enabled());
  // scan_on_signature_update defaults to true, so reading false shows that the explicit 0 after
  // the mismatched field was still read.
  EXPECT_FALSE(v.scan_on_signature_update());
  EXPECT_FALSE(v.GetReflection()->GetUnknownFields(v).empty());
}

TEST(SchemaWire, RepeatedStringsKeepOrderAndDuplicates) {
  System s;
  // certificates { ca { certificate: "B" certificate: "A" certificate: "B" } }
  std::string ca = Bytes({0x0A, 0x01, 'B', 0x0A, 0x01, 'A', 0x0A, 0x01, 'B'});
  // Each level wraps the one inside with a one-byte length: ca is 9 bytes, certs 11 bytes under
  // tag 0x0A, and the outer tag 0x32 is field 6.
  std::string certs = Bytes({0x0A, static_cast<int>(ca.size())}) + ca;
  ASSERT_TRUE(Read(Bytes({0x32, static_cast<int>(certs.size())}) + certs, &s));
  const auto& list = s.certificates().ca().certificate();
  // Repeated strings keep wire order and duplicates; nothing sorts them or drops repeats.
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0], "B");
  EXPECT_EQ(list[1], "A");
  EXPECT_EQ(list[2], "B");
}

TEST(SchemaWire, InvalidUtf8StringReadsBackByteForByte) {
  System s;
  // The NUL at index 2 checks that the string is stored by its length rather than cut at the first
  // zero byte.
  std::string raw = Bytes({0xFF, 0xFE, 0x00, 'x', 0xC3});
  // 0x07 counts the inner tag, its length byte and the 5 raw bytes.
  std::string wire = Bytes({0x22, 0x07, 0x12, 0x05}) + raw;
  ASSERT_TRUE(Read(wire, &s));
  EXPECT_EQ(s.update().server(), raw);
}

TEST(SchemaWire, SubMessageTwiceIsMergedAndEmptyReadsLikeAbsent) {
  System s;
  // Field 4 arrives twice and the second occurrence merges into the first, so server from the
  // first and port from the second both remain.
  ASSERT_TRUE(Read(Bytes({0x22, 0x03, 0x12, 0x01, 'a', 0x22, 0x02, 0x18, 0x05}), &s));
  EXPECT_EQ(s.update().server(), "a");
  EXPECT_EQ(s.update().port(), 5);

  System empty;
  // update and proxy (0x1A) each arrive with length 0; present but empty, they read exactly like
  // the defaults.
  ASSERT_TRUE(Read(Bytes({0x22, 0x00, 0x1A, 0x00}), &empty));
  ExpectSystemDefaults(empty);
}

TEST(SchemaWire, StatementReadsThroughFieldNamedRemediation) {
  System s;
  // ui { replacement_messages { quarantine { statement { remediation: "S" } } } }
  ASSERT_TRUE(Read(Bytes({0x0A, 0x09, 0x6A, 0x07, 0x0A, 0x05, 0x12, 0x03, 0x0A, 0x01, 'S'}), &s));
  // The path runs through ui at field 1, then field 13, quarantine at field 1, statement at field
  // 2 and its inner remediation at field 1. The value must land only there, not in quarantine's
  // own remediation or title.
  const auto& q = s.ui().replacement_messages().quarantine();
  EXPECT_EQ(q.statement().remediation(), "S");
  EXPECT_EQ(q.remediation().remediation(), "");
  EXPECT_EQ(q.title().title(), "");
}

TEST(SchemaWire, EcdataSerialAndReservedNumbers) {
  ecdata_t e;
  // e is reused by every Read below, and each parse starts again from a cleared message.
  ASSERT_TRUE(Read("", &e));
  EXPECT_EQ(e.qdr_sn(), "");
  EXPECT_EQ(e.qdr_vdom(), "Default");
  EXPECT_EQ(e.vlk_user_info_service(), "os");
  EXPECT_TRUE(e.vlk_avatar_enabled());
  EXPECT_EQ(e.qdr_port(), 0u);

  // 0x8A 0x01 is the varint 138, which is field 17 with the length-delimited type.
  ASSERT_TRUE(Read(Bytes({0x8A, 0x01, 0x03, 'A', 'B', 'C'}), &e));
  EXPECT_EQ(e.qdr_sn(), "ABC");
  EXPECT_FALSE(e.has_qdr_hostname());
  // No unknown fields remain, which shows field 17 is declared.
  EXPECT_TRUE(e.GetReflection()->GetUnknownFields(e).empty());

  // Fields 39 (varint) and 40 (string) are set aside; 41 ONPREM_INVITATION still reads.
  ASSERT_TRUE(Read(Bytes({0xB8, 0x02, 0x01, 0xC2, 0x02, 0x01, 'z', 0xCA, 0x02, 0x01, 'i'}), &e));
  EXPECT_EQ(e.onprem_invitation(), "i");
  // Tags 0xB8 0x02 and 0xC2 0x02 are 312 and 322, fields 39 and 40. Having no declaration, they
  // are kept as two unknown fields, while 0xCA 0x02 (330, field 41) reads into onprem_invitation.
  EXPECT_EQ(e.GetReflection()->GetUnknownFields(e).field_count(), 2);

  // A declared length of 5 with only two bytes left fails, and Read clears e back to its defaults.
  ASSERT_FALSE(Read(Bytes({0x8A, 0x01, 0x05, 'A', 'B'}), &e));
  EXPECT_EQ(e.qdr_sn(), "");
  EXPECT_EQ(e.qdr_vdom(), "Default");
}

TEST(SchemaWire, SectionDefaultsReadByThisProgram) {
  velkarin_configuration_t all;
  // 0x20 is field 4 as a varint; every other section is absent and reads its defaults.
  ASSERT_TRUE(Read(Bytes({0x20, 0x01}), &all));  // partial_configuration only
  EXPECT_TRUE(all.partial_configuration());
  EXPECT_FALSE(all.removable_media_access().enabled());
  EXPECT_EQ(all.removable_media_access().action(), "allow");
  EXPECT_FALSE(all.sandboxing().enabled());
  EXPECT_EQ(all.sandboxing().address(), "");
  EXPECT_EQ(all.sandboxing().response_timeout(), 0);

  velkarin_configuration_t_vulnerability_scan_t v;
  ASSERT_TRUE(Read("", &v));
  EXPECT_TRUE(v.enabled());
  EXPECT_TRUE(v.scan_on_signature_update());
  EXPECT_EQ(v.auto_patch().level(), "high");
  // A level sent as an empty text is present and reads empty, not the default.
  ASSERT_TRUE(Read(Bytes({0x2A, 0x02, 0x0A, 0x00}), &v));
  // 0x2A opens field 5 with two bytes, 0x0A 0x00: field 1 holding an empty string.
  EXPECT_EQ(v.auto_patch().level(), "");

  velkarin_configuration_t_antivirus_t av;
  ASSERT_TRUE(Read("", &av));
  EXPECT_TRUE(av.enabled());
  EXPECT_TRUE(av.real_time_protection().enabled());
  // 4294967295 is the largest uint32 value, 2^32 - 1.
  EXPECT_EQ(av.antirootkit(), 4294967295u);
  EXPECT_EQ(av.on_demand_scanning().heuristic_scanning().level(), 3);
  EXPECT_EQ(av.real_time_protection().heuristic_scanning().level(), 0);
  EXPECT_EQ(av.real_time_protection().compressed_files().maxsize(), 10);

  velkarin_configuration_t_vpn_t vpn;
  ASSERT_TRUE(Read("", &vpn));
  EXPECT_FALSE(vpn.sslvpn().options().enabled());
  EXPECT_FALSE(vpn.ipsecvpn().options().enabled());
}

TEST(SchemaWire, ZtnaListsAndWideInterval) {
  velkarin_configuration_t_ztna_t z;
  // portals { portal { query_interval_m: 2^33 } }
  std::string portal = Bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0x20});
  // The varint 0x80 0x80 0x80 0x80 0x20 carries four zero 7-bit groups and then 32, giving 32 *
  // 2^28 = 2^33; query_interval_m must be 64-bit to hold it.
  std::string portals = Bytes({0x0A, static_cast<int>(portal.size())}) + portal;
  // gateways { gateway { rules { rule { name: "r" f6: 1 } } } }
  std::string rule = Bytes({0x0A, 0x01, 'r', 0x30, 0x01});
  // In rule, 0x30 is field 6 as a varint, which rule does not declare. It therefore stays among
  // the unknown fields, and enabled keeps its default of true.
  std::string rules = Bytes({0x0A, static_cast<int>(rule.size())}) + rule;
  std::string gw = Bytes({0x12, static_cast<int>(rules.size())}) + rules;
  std::string gws = Bytes({0x0A, static_cast<int>(gw.size())}) + gw;
  // 0x3A is field 7 and 0x4A is field 9 of the ztna message. Each uses a one-byte length, since
  // every nested part is under 128 bytes.
  std::string wire = Bytes({0x3A, static_cast<int>(portals.size())}) + portals +
                     Bytes({0x4A, static_cast<int>(gws.size())}) + gws;
  ASSERT_TRUE(Read(wire, &z));
  ASSERT_EQ(z.portals().portal_size(), 1);
  EXPECT_EQ(z.portals().portal(0).query_interval_m(), 8589934592LL);
  ASSERT_EQ(z.gateways().gateway_size(), 1);
  ASSERT_EQ(z.gateways().gateway(0).rules().rule_size(), 1);
  const auto& r = z.gateways().gateway(0).rules().rule(0);
  EXPECT_EQ(r.name(), "r");
  EXPECT_TRUE(r.enabled());
  EXPECT_FALSE(r.GetReflection()->GetUnknownFields(r).empty());
  // Neither field is sent, so allow_personal_rules reads its default true and enabled its default
  // false.
  EXPECT_TRUE(z.allow_personal_rules());
  EXPECT_FALSE(z.enabled());
}

}  // namespace
