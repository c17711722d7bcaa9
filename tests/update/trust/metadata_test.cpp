// The document parsers are strict: a table of payloads, each wrong in one way, refused with a
// line that names the role and the fault; the good ones read every field.
#include "trust/metadata.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "trust/error.h"
#include "utc_time.h"

namespace {

using namespace update::trust;

// kID is the key ID that KeyIDOf gives for kKey, as the crypto test checks. kDigest is a
// well-formed lowercase 64-digit hex value, used as a sha256 and as a key ID that does not match
// kKey.
const char kKey[] = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
const char kID[] = "56475aa75463474c0285df5dbf2bcab73da651358839e9b77481b2eab107708c";
const char kDigest[] = "0000000000000000000000000000000000000000000000000000000000000001";

// Assembles {head,"keys":...,"roles":...}. Cases replace head, keys or roles to break exactly one
// part of an otherwise valid root.
std::string RootWith(const std::string& keys, const std::string& roles,
                     const std::string& head = R"("type":"root","version":1,"expires":"2030-01-01T00:00:00Z")") {
  return "{" + head + R"(,"keys":)" + keys + R"(,"roles":)" + roles + "}";
}

// Holds a single ed25519 key stored under kID, so a role's threshold can be at most 1 with these
// keys.
std::string Keys() {
  return std::string(R"({")") + kID + R"(":{"keytype":"ed25519","public":")" + kKey + R"("}})";
}

// Lists kID once. A threshold of 2 exceeds the one key and 0 is below the minimum, and both are
// refused.
std::string Role(int threshold = 1) {
  return std::string(R"({"keyids":[")") + kID + R"("],"threshold":)" +
         std::to_string(threshold) + "}";
}

// Only the release role can be swapped, so the role cases break "release" while "root" and
// "response" stay valid.
std::string Roles(const std::string& release_role = Role()) {
  return R"({"root":)" + Role() + R"(,"release":)" + release_role + R"(,"response":)" + Role() +
         "}";
}

// Takes objects as raw JSON text, so cases can add text after the array or a trailing comma inside
// it.
std::string ReleaseText(const std::string& objects,
                    const std::string& head = R"("type":"release","version":3,"expires":"2030-01-01T00:00:00Z")") {
  return "{" + head + R"(,"objects":)" + objects + "}";
}

// By default the ID is 17 characters, the version 20 characters and the length 12. The length goes
// in unquoted, so a case can pass 1073741825, which is 1 GiB (1073741824) plus one.
std::string Entry(const std::string& id = "07002000VVEN04100",
                  const std::string& version = "00001000080000000100",
                  const std::string& length = "12") {
  return R"({"id":")" + id + R"(","version":")" + version + R"(","length":)" + length +
         R"(,"sha256":")" + kDigest + R"("})";
}

// LogText is printed on a failed assertion so the reason for a refusal shows in the output.
TEST(TrustMetadataTest, GoodDocumentsReadEveryField) {
  std::error_code ec;
  Root root;
  ParseRoot(RootWith(Keys(), Roles()), root, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  EXPECT_EQ(root.version, 1u);
  EXPECT_EQ(base::FormatUtcTime(root.expires), "2030-01-01T00:00:00Z");
  ASSERT_EQ(root.release.key_ids.size(), 1u);
  EXPECT_EQ(ToHex(root.release.key_ids[0]), kID);

  Release release;
  ParseRelease(ReleaseText("[" + Entry() + "]"), release, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  ASSERT_EQ(release.objects.size(), 1u);
  EXPECT_EQ(release.objects[0].length, 12u);
  EXPECT_EQ(ToHex(release.objects[0].sha256), kDigest);

  Response response;
  // The response repeats the release's version 3 and one entry, and adds a nonce, a time and
  // objects_length.
  ParseResponse(std::string(R"({"type":"response","version":1,"expires":"2030-01-01T00:00:00Z",)") +
                    R"("nonce":")" + kDigest + R"(","time":"2029-12-31T23:00:00Z",)" +
                    R"("release_version":3,"objects_length":4096,"objects":[)" + Entry() + "]}",
                response, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  EXPECT_EQ(response.objects_length, 4096u);
  EXPECT_EQ(response.release_version, 3u);
}

// The cases are checked in the same way, and each one is built to break a single rule.
TEST(TrustMetadataTest, MalformedDocumentsAreRefused) {
  struct Case {
    const char* name;
    std::string payload;
    // Selects ParseRoot or ParseRelease; no case here goes to ParseResponse.
    bool root;  // else a release
    const char* line;
  } cases[] = {
      {"not JSON", "{", false, "Refused release document: not JSON"},
      {"text after the object", ReleaseText("[]") + "{}", false,
       "Refused release document: bytes after the JSON value at byte "},
      {"a NUL after the object", ReleaseText("[]") + std::string("\0junk", 5), false,
       "Refused release document: a NUL byte at byte "},
      {"a byte-order mark", "\xEF\xBB\xBF" + ReleaseText("[]"), false,
       "Refused release document: it begins with a byte-order mark"},
      {"nesting past 64 levels",
       ReleaseText("[]", R"("type":"release","version":3,"expires":"2030-01-01T00:00:00Z","x":)" +
                             std::string(64, '[') + std::string(64, ']')),
       false, "Refused release document: nested deeper than 64 levels at byte "},
      {"a NUL in the type, quoted whole",
       ReleaseText("[]", R"("type":"release\u0000 and more","version":3,"expires":"2030-01-01T00:00:00Z")"),
       false, "Refused release document: its type is \"release\\x00 and more\""},
      {"a NUL in an object ID, quoted whole",
       ReleaseText("[" + Entry("07002000VVEN\\u0000041000") + "]"), false,
       "object ID \"07002000VVEN\\x00041000\" is not 17 characters"},
      {"a comment", ReleaseText("[]/**/"), false, "not JSON"},
      {"a trailing comma", ReleaseText("[" + Entry() + ",]"), false, "not JSON"},
      {"an array at the top", "[]", false, "not a JSON object"},
      {"a duplicated member", ReleaseText("[]", R"("type":"release","version":3,"version":9,"expires":"2030-01-01T00:00:00Z")"),
       false, "a member name appears twice"},
      {"a duplicated member inside an entry",
       ReleaseText(R"([{"id":"07002000VVEN04100","id":"07002000VVEN04100"}])"), false,
       "a member name appears twice"},
      {"another role's type", ReleaseText("[]", R"("type":"root","version":3,"expires":"2030-01-01T00:00:00Z")"),
       false, "its type is \"root\""},
      {"version 0", ReleaseText("[]", R"("type":"release","version":0,"expires":"2030-01-01T00:00:00Z")"),
       false, "\"version\" out of bounds"},
      {"a fractional version", ReleaseText("[]", R"("type":"release","version":3.0,"expires":"2030-01-01T00:00:00Z")"),
       false, "no integer \"version\""},
      {"a negative version", ReleaseText("[]", R"("type":"release","version":-3,"expires":"2030-01-01T00:00:00Z")"),
       false, "no integer \"version\""},
      {"a version as text", ReleaseText("[]", R"("type":"release","version":"3","expires":"2030-01-01T00:00:00Z")"),
       false, "no integer \"version\""},
      {"a local time", ReleaseText("[]", R"("type":"release","version":3,"expires":"2030-01-01T00:00:00+01:00")"),
       false, "\"expires\" is not a UTC time"},
      {"the 30th of February", ReleaseText("[]", R"("type":"release","version":3,"expires":"2030-02-30T00:00:00Z")"),
       false, "\"expires\" is not a UTC time"},
      {"an object ID of 16 characters", ReleaseText("[" + Entry("07002000VVEN0410") + "]"), false,
       "is not 17 characters"},
      {"a version of 19 characters", ReleaseText("[" + Entry("07002000VVEN04100", "0000100008000000010") + "]"),
       false, "is not 20 characters"},
      {"a length over 1 GiB", ReleaseText("[" + Entry("07002000VVEN04100", "00001000080000000100", "1073741825") + "]"),
       false, "\"length\" out of bounds"},
      {"the same object twice", ReleaseText("[" + Entry() + "," + Entry() + "]"), false,
       "listed twice"},
      {"a digest in capitals", ReleaseText(std::string(R"([{"id":"07002000VVEN04100","version":"00001000080000000100","length":1,"sha256":"ABCDEF0000000000000000000000000000000000000000000000000000000000"}])")),
       false, "\"sha256\" is not 64 hex digits"},
      {"a key ID that is not its key's digest",
       RootWith(std::string(R"({")") + kDigest + R"(":{"keytype":"ed25519","public":")" + kKey + R"("}})", Roles()),
       true, "is not the SHA-256 of its key"},
      {"a key of another type",
       RootWith(std::string(R"({")") + kID + R"(":{"keytype":"rsa","public":")" + kKey + R"("}})", Roles()),
       true, "is of type \"rsa\""},
      {"a threshold above the keys", RootWith(Keys(), Roles(Role(2))), true,
       "\"threshold\" out of bounds"},
      {"a threshold of 0", RootWith(Keys(), Roles(Role(0))), true, "\"threshold\" out of bounds"},
      {"a role that lists an unknown key",
       RootWith(Keys(), Roles(std::string(R"({"keyids":[")") + kDigest + R"("],"threshold":1})")),
       true, "that the root does not hold"},
      {"a role that lists a key twice",
       RootWith(Keys(), Roles(std::string(R"({"keyids":[")") + kID + R"(",")" + kID + R"("],"threshold":1})")),
       true, "twice"},
      {"no response role", RootWith(Keys(), R"({"root":)" + Role() + R"(,"release":)" + Role() + "}"),
       true, "no role \"response\""},
      {"invalid UTF-8", ReleaseText("[]", "\"type\":\"release\",\"version\":3,\"expires\":\"2030-01-01T00:00:00Z\",\"x\":\"\xff\""),
       false, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared per case, so the search below sees only the lines from this parse.
    test_support::ClearLog();
    std::error_code ec;
    if (c.root) {
      Root root;
      ParseRoot(c.payload, root, ec);
    } else {
      Release release;
      ParseRelease(c.payload, release, ec);
    }
    // Every refusal gives the same bad_document code, so only the logged line tells the faults
    // apart.
    EXPECT_EQ(ec, error::make_error_code(error::Code::bad_document));
    // Searches for a substring, so a case's line may be a fragment such as "twice" rather than the
    // whole message.
    EXPECT_NE(test_support::LogText().find(c.line), std::string::npos) << test_support::LogText();
  }
}

}  // namespace
