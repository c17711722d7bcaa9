// Without the legacy provider the crypto library has no DES: packing and deciphering fail with
// their protocol codes instead of producing anything.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "kzo/error.h"
#include "kzo/object.h"
#include "kzo/package.h"
#include "ssl_ptr.h"

namespace update::kzo {
namespace {

using error::Code;

class NoCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program starts: no configuration file, so nothing loads the legacy provider.
    ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr), 1);
    if (CipherPtr(EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr))) {
      GTEST_SKIP() << "DES-CBC is available without the legacy provider here";
    }
  }
};

TEST_F(NoCipherTest, PackFails) {
  Object object;
  object.SetData(std::string("data"));
  std::string out;
  std::error_code ec;
  object.Pack(out, ec);
  EXPECT_EQ(ec, error::Code::encrypt_failed);
  char buffer[64];
  EXPECT_EQ(object.PackData("data", 4, buffer, ec), 0u);
  EXPECT_EQ(ec, error::Code::encrypt_failed);

  Package package;
  package.AddObject()->SetType("KZOC");
  out = "untouched";
  package.Pack(out, ec);
  EXPECT_EQ(ec, error::Code::encrypt_failed);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(NoCipherTest, DecipherFailsButPlainDataWorks) {
  std::string out;
  std::error_code ec;
  const std::string stored(16, 'x');
  Object().UnpackData(stored.data(), stored.size(), 0x10000, out, ec);
  EXPECT_EQ(ec, error::Code::decrypt_failed);
  EXPECT_EQ(ERR_peek_error(), 0u);
  Object().UnpackData(stored.data(), stored.size(), 0, out, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(out, stored);
}

}  // namespace
}  // namespace update::kzo
