// Every prefix of a package, as a reply cut short at any byte would leave it: unpacking each one
// reports an error (and never reads past the end), and only the whole package unpacks.
#include <gtest/gtest.h>

#include <string>

#include "kzo/package.h"
#include "kzo_test_support.h"

namespace update::kzo {
namespace {

using kzo_test::RawObject;
using kzo_test::RawPackage;

TEST(PackagePrefix, EveryPrefixIsAnErrorAndTheWholeUnpacks) {
  kzo_test::LoadProviders();
  // One object in each storage form, so that a cut falls in every kind of data.
  RawPackage raw;
  raw.objects = {RawObject::With("plain data", 0), RawObject::With("zipped zipped zipped", 0x1),
                 RawObject::With("enciphered", 0x10000),
                 RawObject::With(std::string(300, 'b'), 0x10001)};
  const std::string bytes = raw.Bytes();

  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // A copy of exactly n bytes: a reader that runs past it is caught by the sanitizer build.
    const std::string prefix = bytes.substr(0, n);
    Package package;
    std::error_code ec;
    package.Unpack(prefix, ec);
    EXPECT_TRUE(ec) << "a package cut after " << n << " of " << bytes.size()
                    << " bytes unpacked";
  }

  Package package;
  std::error_code ec;
  package.Unpack(bytes, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(package.Objects().size(), 4u);
  EXPECT_EQ(package.Objects()[0]->Data(), "plain data");
  EXPECT_EQ(package.Objects()[1]->Data(), "zipped zipped zipped");
  EXPECT_EQ(package.Objects()[2]->Data(), "enciphered");
  EXPECT_EQ(package.Objects()[3]->Data(), std::string(300, 'b'));
}

}  // namespace
}  // namespace update::kzo
