// Golden packages and objects written by make_golden.py (an independent writer in Python) are
// read by our unpacking, and our packing writes the same bytes (up to the package time stamp).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>
#include <vector>

#include "kzo/error.h"
#include "kzo/object.h"
#include "kzo/package.h"
#include "kzo/params.h"
#include "kzo_test_support.h"
#include "support/hex.h"

namespace update::kzo {
namespace {

struct Expected {
  std::string type, description, version, firmware;
  size_t size = 0;
  std::string sha256;
};

// A row without exactly six fields records a failure and is skipped, so a bad table shows up as
// that failure plus a count mismatch in `UnpackFixture`. A non-numeric size makes `std::stoul`
// throw, which fails the test.
std::vector<Expected> Manifest(const std::string& name) {
  using test_support::UnhexField;
  std::vector<Expected> out;
  for (const auto& row : test_support::TableRows(kzo_test::ReadFixture(name))) {
    if (row.size() != 6) {
      ADD_FAILURE() << name << ": a line of " << row.size() << " fields";
      continue;
    }
    out.push_back({UnhexField(row[0]), UnhexField(row[1]), UnhexField(row[2]), UnhexField(row[3]),
                   std::stoul(row[4]), row[5]});
  }
  return out;
}

// If `EVP_Digest` fails, the test fails, `size` stays 0 and the result is an empty string, so no
// digest can match by chance.
std::string Sha256(const std::string& data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr), 1);
  return test_support::Hex(digest, size);
}

void ExpectObject(const Object& object, const Expected& e) {
  EXPECT_EQ(object.Type(), e.type);
  EXPECT_EQ(object.Description(), e.description);
  EXPECT_EQ(object.Version(), e.version);
  EXPECT_EQ(object.Firmware(), e.firmware);
  EXPECT_EQ(object.Data().size(), e.size);
  EXPECT_EQ(Sha256(object.Data()), e.sha256);
}

// The package must unpack with no error, and its objects are checked in order against the rows of
// `<stem>.txt`. The loop stops at the shorter list, so a count mismatch is reported once and never
// indexes past either list. The objects are returned so callers can parse or repack them.
std::vector<std::shared_ptr<Object>> UnpackFixture(const std::string& stem) {
  Package package;
  std::error_code ec;
  package.Unpack(kzo_test::ReadFixture(stem + ".pkg"), ec);
  EXPECT_FALSE(ec) << stem << ": " << ec.message();
  const auto expected = Manifest(stem + ".txt");
  EXPECT_EQ(package.Objects().size(), expected.size()) << stem;
  for (size_t i = 0; i < expected.size() && i < package.Objects().size(); ++i) {
    SCOPED_TRACE(stem + " object " + std::to_string(i));
    ExpectObject(*package.Objects()[i], expected[i]);
  }
  return package.Objects();
}

class GoldenTest : public ::testing::Test {
 protected:
  // Providers are loaded before any unpacking, and the log is cleared so each test's checks see
  // only the lines that test produced.
  void SetUp() override {
    kzo_test::LoadProviders();
    kzo_test::ClearLog();
  }
};

TEST_F(GoldenTest, UnpackEveryPackage) {
  for (const char* stem : {"request", "response", "header80", "magic", "empty"}) {
    UnpackFixture(stem);
  }
  // Unpacking every golden package must log something, and nothing at any level other than 6.
  EXPECT_TRUE(kzo_test::LoggedLines().size() > 0);
  for (const auto& line : kzo_test::LoggedLines()) EXPECT_EQ(line.level, 6) << line.message;
}

TEST_F(GoldenTest, ResponseParametersAndIDs) {
  auto objects = UnpackFixture("response");
  ASSERT_FALSE(objects.empty());
  Params params;
  std::error_code ec;
  params.Parse(objects[0]->Data(), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(params.Value("PEER_IP"), "192.0.2.7");
  EXPECT_EQ(params.Value("ResponseItem"), "a:1*b:2");
  ASSERT_GE(objects.size(), 2u);
  EXPECT_EQ(objects[1]->ID(), "07002000VVDB04100");
}

// The package as a whole still unpacks without error. Only the bad object is dropped, and exactly
// one level-3 line reports it.
TEST_F(GoldenTest, BadObjectDropped) {
  UnpackFixture("bad_object");
  int errors = 0;
  for (const auto& line : kzo_test::LoggedLines()) {
    if (line.level == 3) {
      ++errors;
      EXPECT_EQ(line.message, "Failed to unpack object: bad KZO object header");
    }
  }
  EXPECT_EQ(errors, 1);
}

TEST_F(GoldenTest, RepackRequestGivesTheSameBytes) {
  const std::string golden = kzo_test::ReadFixture("request.pkg");
  auto objects = UnpackFixture("request");
  Package package;
  for (const auto& o : objects) package.AddObject(o);
  std::string out;
  std::error_code ec;
  package.Pack(out, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Byte ranges: 0 to 23 must match, 24 to 35 hold the time stamp, 36 to 59 must match, 60 to 63
  // hold the checksum, and 64 onward must match.
  ASSERT_EQ(out.size(), golden.size());
  // Only the time stamp (and so the checksum over it) may differ.
  EXPECT_EQ(out.substr(0, 24), golden.substr(0, 24));
  EXPECT_EQ(out.substr(36, 24), golden.substr(36, 24));
  EXPECT_TRUE(out.substr(64) == golden.substr(64));
  std::string stamped = out;
  // Splicing in the golden stamp and rebuilding the header with `SetHeader` brings the checksum in
  // line with it, so the whole output must then equal the golden package.
  stamped.replace(24, 12, golden.substr(24, 12));
  PackageFormat::SetHeader(reinterpret_cast<package_hdr*>(&stamped[0]));
  EXPECT_TRUE(stamped == golden);
}

TEST_F(GoldenTest, RepackEmptyPackage) {
  const std::string golden = kzo_test::ReadFixture("empty.pkg");
  std::string out;
  std::error_code ec;
  // An empty package has no objects to compare, so only the stamp splice and a whole-package match
  // are checked.
  Package().Pack(out, ec);
  ASSERT_FALSE(ec);
  out.replace(24, 12, golden.substr(24, 12));
  PackageFormat::SetHeader(reinterpret_cast<package_hdr*>(&out[0]));
  EXPECT_EQ(out, golden);
}

TEST_F(GoldenTest, SingleObjects) {
  for (const char* stem : {"vven", "both"}) {
    SCOPED_TRACE(stem);
    const std::string bytes = kzo_test::ReadFixture(std::string(stem) + ".obj");
    const auto expected = Manifest(std::string(stem) + ".txt");
    ASSERT_EQ(expected.size(), 1u);
    Object object;
    std::error_code ec;
    // `Unpack` reads the header from the start of the fixture bytes, so each `.obj` file begins
    // with an object header.
    object.Unpack(reinterpret_cast<const object_hdr*>(bytes.data()), ec);
    ASSERT_FALSE(ec) << ec.message();
    ExpectObject(object, expected[0]);
    if (std::string(stem) == "vven") {
      // Packed as the client packs: enciphered, not compressed, so byte for byte the same.
      std::string out;
      object.Pack(out, ec);
      ASSERT_FALSE(ec);
      EXPECT_TRUE(out == bytes);
    }
  }
}

}  // namespace
}  // namespace update::kzo
