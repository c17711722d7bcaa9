// TLS set-up pieces of the appliance-transfer client: cipher lists, result texts, the
// credential cipher and the built-in credentials (compared with the build's PEM inputs).
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "c_ptr.h"
#include "support/appliance_peer.h"
#include "support/files.h"
#include "wdxr_ssl.h"

namespace {

using Cert = base::CPtr<X509, X509_free>;
// OPENSSL_free is a macro: it is given to the owner through a function.
void FreeDer(unsigned char* der) { OPENSSL_free(der); }
using Der = base::CPtr<unsigned char, FreeDer>;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A folder of this test's own under /tmp: made afresh with mode 0700, so that nothing another
// user put there is used or followed, and removed with what it holds (links, not their targets).
class PrivateDir {
 public:
  PrivateDir() : path_(test_support::MakeTempDir("wdxr_ssl_test.")) {}
  ~PrivateDir() {
    if (!path_.empty()) test_support::RemoveAll(path_);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the openssl command line makes of `plain` under the configured key and a zero IV; false
// when it could not be run.
bool OpensslCiphertext(const std::string& plain, std::string& cipher) {
  const PrivateDir dir;
  if (dir.path().empty()) return false;
  const std::string in = dir.path() + "/p";
  const std::string out = dir.path() + "/c";
  if (!test_support::WriteFile(in, plain)) return false;
  const std::string key = settings::appliance_credential_key;
  if (!test_support::Sh("openssl enc -aes-128-cbc -K " + key +
                          " -iv 00000000000000000000000000000000 -in " + in + " -out " + out)) {
    return false;
  }
  cipher = Slurp(out);
  return true;
}

TEST(WdxrSsl, CipherListsAndResultTexts) {
  struct Case {
    uint8_t flags;
    const char* list;
  };
  for (Case k : {Case{1, "HIGH:@STRENGTH"}, Case{3, "HIGH:MEDIUM:@STRENGTH"}, Case{4, "ALL:@STRENGTH"},
                 Case{0, "NULL"}, Case{2, "NULL"}, Case{5, "HIGH:@STRENGTH"}})
    EXPECT_STREQ(ssl_cipher_list(k.flags), k.list) << int(k.flags);
  EXPECT_FALSE(is_fips_cc_enabled());
  EXPECT_FALSE(forced_low_crypto());
  EXPECT_STREQ(ssl_res_str(0), "SSL connected");
  EXPECT_STREQ(ssl_res_str(2), "SSL want write");
  EXPECT_STREQ(ssl_res_str(-3), "SSL overflow");
  EXPECT_STREQ(ssl_res_str(3), "unknown");
  EXPECT_STREQ(ssl_res_str(-4), "unknown");
  ssl_disconnect(nullptr, nullptr);
}

TEST(WdxrSsl, BufferCipherRoundTripAndPadding) {
  const unsigned char plain[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  unsigned char* enc = nullptr;
  int enc_len = 0;
  ASSERT_EQ(Aes128CBCEncBuffer(plain, 16, &enc, &enc_len), 0);
  EXPECT_EQ(enc_len, 32);  // a whole block of padding
  unsigned char* dec = nullptr;
  int dec_len = 0;
  ASSERT_EQ(Aes128CBCDecBuffer(enc, enc_len, &dec, &dec_len), 0);
  EXPECT_EQ(dec_len, 16);
  EXPECT_EQ(memcmp(dec, plain, 16), 0);
  EXPECT_EQ(dec[16], 0);
  FreeSecBuffer(dec);

  // Matches the openssl command line under the configured key and a zero IV.
  std::string c;
  ASSERT_TRUE(OpensslCiphertext(std::string(reinterpret_cast<const char*>(plain), 16), c));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(enc), size_t(enc_len)), c);

  // A wrong last byte breaks the padding.
  enc[31] ^= 0x55;
  dec = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(Aes128CBCDecBuffer(enc, enc_len, &dec, &dec_len), -1);
  EXPECT_EQ(dec, nullptr);
  FreeSecBuffer(enc);
  EXPECT_EQ(Aes128CBCEncBuffer(nullptr, 0, &enc, &enc_len), -1);
  EXPECT_EQ(Aes128CBCDecBuffer(plain, 16, nullptr, &dec_len), -1);
  FreeSecBuffer(nullptr);
}

// The comparison with the command line runs as root on the host, where any user can put a link
// at a fixed name in /tmp (this test once used /tmp/wdxr_ssl_test): a link planted there leads
// nowhere, and its target stays as it was.
TEST(WdxrSsl, CommandLineComparisonFollowsNoPlantedLink) {
  const PrivateDir target;
  ASSERT_FALSE(target.path().empty());
  const std::string planted = "/tmp/wdxr_ssl_test";
  if (symlink(target.path().c_str(), planted.c_str()) != 0) {
    GTEST_SKIP() << planted << " cannot be planted: " << strerror(errno);
  }
  std::string c;
  const bool ran = OpensslCiphertext("0123456789abcdef", c);
  char link[PATH_MAX];
  const ssize_t n = readlink(planted.c_str(), link, sizeof link);
  const std::string still = n > 0 ? std::string(link, size_t(n)) : std::string();
  if (still == target.path()) unlink(planted.c_str());
  EXPECT_TRUE(ran);
  EXPECT_EQ(c.size(), 32u);
  EXPECT_EQ(still, target.path());
  EXPECT_EQ(test_support::ShellOutput("ls -A " + target.path()), "");
}

TEST(WdxrSsl, BuiltInCredentialsMatchTheBuildInputs) {
  const std::string dir = test_support::CredDir();
  // CA certificate.
  const Cert ca(GetX509Ca());
  ASSERT_NE(ca, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_X509(ca.get(), &der);
  const Der der_owner(der);
  std::string pem = Slurp(dir + "/ca.pem");
  const base::CPtr<BIO, BIO_free> b(BIO_new_mem_buf(pem.data(), int(pem.size())));
  const Cert want(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(want, nullptr);
  unsigned char* want_der = nullptr;
  int wn = i2d_X509(want.get(), &want_der);
  const Der want_der_owner(want_der);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), size_t(n)), std::string(reinterpret_cast<char*>(want_der), size_t(wn)));

  // Second certificate, its key and the CA text, byte for byte; a small destination is left alone.
  struct Case {
    int kind;
    std::string file;
  };
  for (const Case& k : {Case{0, "ips.pem"}, Case{1, "ips.key"}, Case{2, "ca.pem"}}) {
    std::string expect = Slurp(dir + "/" + k.file);
    std::vector<unsigned char> buf(expect.size() + 100, 0xcc);
    ASSERT_EQ(GetSSLIPSCertOrKey(buf.data(), int32_t(buf.size()), k.kind), 0) << k.kind;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(expect.size())), expect) << k.kind;
    EXPECT_EQ(buf[expect.size()], 0xcc) << k.kind;
  }
  unsigned char small[10];
  memset(small, 0xab, sizeof small);
  EXPECT_EQ(GetSSLIPSCertOrKey(small, sizeof small, 0), 0);
  EXPECT_EQ(std::vector<unsigned char>(small, small + 10), std::vector<unsigned char>(10, 0xab));
  EXPECT_EQ(GetSSLIPSCertOrKey(small, sizeof small, 3), -1);
  EXPECT_EQ(GetSSLIPSCertOrKey(nullptr, 10, 0), -1);

  // Pass phrase through the callback, bounded by the destination.
  std::string pass = Slurp(dir + "/passphrase");
  char out[64];
  EXPECT_EQ(server_key_passwd_cb(out, sizeof out, 0, nullptr), int(pass.size()));
  EXPECT_EQ(std::string(out), pass);
  EXPECT_EQ(server_key_passwd_cb(out, 5, 0, nullptr), 4);
  EXPECT_EQ(std::string(out), pass.substr(0, 4));
}

TEST(WdxrSsl, ContextCarriesCertificateKeyAndTrust) {
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;
  EXPECT_EQ(ssl_create_new(nullptr, &ctx, -1, 1), -1);
  ASSERT_EQ(ssl_create_new(&ssl, &ctx, -1, 1), 0);
  ASSERT_NE(ssl, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  EXPECT_NE(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, 0);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_get_fd(ssl), -1);
  EXPECT_EQ(ssl_verify_cert(ssl), -1);  // no peer yet
  ssl_disconnect(ssl, ctx);
  EXPECT_EQ(SetSSLCa(nullptr), -1);
  EXPECT_EQ(SetSSLCertAndKey(nullptr), -1);
}

TEST(WdxrSsl, CertificateLocations) {
  EXPECT_STREQ(get_brw_cert_location(), "/opt/velkarin/certs/server.crt");
  EXPECT_STREQ(get_brw_priv_key_location(), "/opt/velkarin/certs/server.key");
  EXPECT_STREQ(get_ca_cert_location(), "/opt/velkarin/certs/cacert.pem");
  EXPECT_EQ(get_ca_cert_location(), get_ca_cert_location());
}

}  // namespace
