/*
 * Tests the password-based value encryption end to end. Known-answer rows from a table file are
 * checked three ways: against derive_key, against the fcrypt_init, fcrypt_encrypt and fcrypt_end
 * sequence, and against decrypt_buffer. Further tests cover round trips per mode, password and
 * capacity limits, tampering, hex conversion, the file wrappers, the PRNG refill and kernel random
 * bytes. A container is laid out as salt, a 2-byte verifier, the ciphertext and a 10-byte code, so
 * it is always 12 bytes plus the salt longer than the plain text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "c_ptr.h"
#include "fcrypt.h"
#include "prng.h"
#include "support/files.h"
#include "support/hex.h"
#include "value_crypt.h"

namespace {


// One table row: the password stays as text, and the other four columns are stored as the bytes
// their hex decodes to.
struct Vector {
  std::string password, salt, plain, derived, container;
};

std::vector<Vector> load_vectors() {
  using test_support::UnhexField;
  std::vector<Vector> v;
  for (auto row : test_support::TableRows(
           test_support::ReadFile(test_support::SourceDir() + "/tests/base/ident/data/fcrypt_vectors.txt"))) {
    // Padding each row to five fields turns a short row into empty strings rather than an
    // out-of-range index.
    row.resize(5);
    v.push_back({row[0], UnhexField(row[1]), UnhexField(row[2]), UnhexField(row[3]), UnhexField(row[4])});
  }
  return v;
}

// Picks the mode from password length: 8 or 31 bytes give 1, 32 or 47 give 2, and 48 or more give
// 3.
int mode_of(const std::string& pwd) { return pwd.size() < 32 ? 1 : pwd.size() < 48 ? 2 : 3; }

TEST(ValueCrypt, KnownAnswersFromOpensslTool) {
  auto vectors = load_vectors();
  // The table is expected to hold exactly six rows; a different count fails here before any row is
  // checked.
  ASSERT_EQ(vectors.size(), 6u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.password);
    const int mode = mode_of(v.password);
    const unsigned klen = fcrypt_key_length(mode);
    ASSERT_EQ(v.salt.size(), fcrypt_salt_length(mode));

    // Room for two keys of klen bytes plus the 2 bytes that match the verifier, all derived in one
    // call with 1000 iterations.
    std::string derived(2 * klen + 2, '\0');
    ASSERT_EQ(derive_key(reinterpret_cast<const unsigned char*>(v.password.data()), v.password.size(),
                         reinterpret_cast<const unsigned char*>(v.salt.data()), v.salt.size(), 1000,
                         reinterpret_cast<unsigned char*>(&derived[0]), derived.size()),
              0);
    EXPECT_EQ(derived, v.derived);

    // Encryption through the building blocks with the vector's salt gives the same container.
    fcrypt_ctx ctx{};
    unsigned char verifier[2];
    // Sets up the context from the row's fixed salt, so the output can be compared byte for byte
    // with the stored container.
    ASSERT_EQ(fcrypt_init(mode, v.password.c_str(), v.password.size(),
                          reinterpret_cast<const unsigned char*>(v.salt.data()), verifier, &ctx),
              0);
    std::string body = v.plain;
    // Encrypts in place, so body holds ciphertext of the plain text's length.
    fcrypt_encrypt(reinterpret_cast<unsigned char*>(&body[0]), body.size(), &ctx);
    unsigned char mac[10];
    // fcrypt_end returns the length of the code it wrote, which must be the 10 bytes the container
    // reserves.
    ASSERT_EQ(fcrypt_end(mac, &ctx), 10);
    std::string built = v.salt + std::string(reinterpret_cast<char*>(verifier), 2) + body +
                        std::string(reinterpret_cast<char*>(mac), 10);
    EXPECT_EQ(built, v.container);
    // 12 is the 2-byte verifier plus the 10-byte code.
    EXPECT_EQ(v.container.size(), v.plain.size() + v.salt.size() + 12);

    // And the container opens with the whole-buffer function.
    std::vector<char> out(v.container.size() + 20, '\x55');
    // In: the capacity of out. Out: the plain text length. The 20 spare bytes meet
    // decrypt_buffer's capacity rule, which LengthChecksInOrder tests.
    int io_len = static_cast<int>(out.size());
    ASSERT_EQ(decrypt_buffer(v.container.data(), v.container.size(), out.data(), &io_len,
                             v.password.c_str()),
              0);
    EXPECT_EQ(std::string(out.data(), io_len), v.plain);
  }
}

TEST(ValueCrypt, RoundTripAndContainerLengthPerMode) {
  // The pairs straddle the mode boundaries at 31/32 and 47/48 and pair each password length with
  // the salt length that mode uses: 8, 12 or 16.
  const struct { size_t pwd_len; size_t salt; } cases[] = {
      {8, 8}, {31, 8}, {32, 12}, {38, 12}, {47, 12}, {48, 16}, {128, 16}};
  const std::string plain = "Enc values hold passwords like this one";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pwd_len);
    std::string pwd(c.pwd_len, 'p');
    // 28 is the largest salt, 16, plus 12, so every mode fits.
    std::vector<char> sealed(plain.size() + 28);
    int len = static_cast<int>(sealed.size());
    ASSERT_EQ(encrypt_buffer(plain.data(), plain.size(), sealed.data(), &len, pwd.c_str()), 0);
    EXPECT_EQ(static_cast<size_t>(len), plain.size() + c.salt + 12);
    // decrypt_buffer requires capacity of the container length plus 20.
    std::vector<char> out(len + 20);
    int out_len = static_cast<int>(out.size());
    ASSERT_EQ(decrypt_buffer(sealed.data(), len, out.data(), &out_len, pwd.c_str()), 0);
    EXPECT_EQ(std::string(out.data(), out_len), plain);
  }
}

TEST(ValueCrypt, SaltDiffersBetweenContainers) {
  const char plain[] = "same";
  char a[64], b[64];
  int la = sizeof(a), lb = sizeof(b);
  ASSERT_EQ(encrypt_buffer(plain, 4, a, &la, "password"), 0);
  ASSERT_EQ(encrypt_buffer(plain, 4, b, &lb, "password"), 0);
  // "password" is 8 bytes, which is mode 1 with an 8-byte salt, so the first 8 bytes are the salt;
  // two calls must draw different salts.
  EXPECT_NE(std::string(a, 8), std::string(b, 8));
}

TEST(ValueCrypt, PasswordLengthLimits) {
  char out[128];
  int len = sizeof(out);
  // Seven bytes is one below the shortest accepted password, and both directions refuse it.
  EXPECT_EQ(encrypt_buffer("x", 1, out, &len, "1234567"), VALUE_CRYPT_SHORT_PASSWORD);
  len = sizeof(out);
  EXPECT_EQ(decrypt_buffer("x", 1, out, &len, "1234567"), VALUE_CRYPT_SHORT_PASSWORD);
  len = sizeof(out);
  // A null password is reported as too short rather than dereferenced.
  EXPECT_EQ(encrypt_buffer("x", 1, out, &len, nullptr), VALUE_CRYPT_SHORT_PASSWORD);
  // Past 128 bytes the key set-up refuses the password; the container is never built.
  std::string long_pwd(129, 'q');
  len = sizeof(out);
  EXPECT_EQ(encrypt_buffer("x", 1, out, &len, long_pwd.c_str()), VALUE_CRYPT_LONG_PASSWORD);
  std::string very_long(5000, 'q');  // cut at 1,024 first, still too long
  len = sizeof(out);
  EXPECT_EQ(decrypt_buffer(std::string(40, 'a').data(), 40, out, &len, very_long.c_str()),
            VALUE_CRYPT_LONG_PASSWORD);
}

TEST(ValueCrypt, EncryptCapacity) {
  const std::string pwd(48, 'k');  // mode 3 needs the most room
  std::string plain(10, 'z');
  std::vector<char> out(plain.size() + 28);
  int len = static_cast<int>(plain.size() + 27);
  // Mode 3 needs 10 + 16 + 12 = 38 bytes; a capacity of 37 is refused and 38 succeeds.
  EXPECT_EQ(encrypt_buffer(plain.data(), plain.size(), out.data(), &len, pwd.c_str()), VALUE_CRYPT_LENGTH);
  len = static_cast<int>(plain.size() + 28);
  EXPECT_EQ(encrypt_buffer(plain.data(), plain.size(), out.data(), &len, pwd.c_str()), 0);
  EXPECT_EQ(len, 10 + 16 + 12);
}

TEST(ValueCrypt, EmptyPlainText) {
  const std::string pwd(38, 'k');
  char sealed[64];
  int len = sizeof(sealed);
  ASSERT_EQ(encrypt_buffer("", 0, sealed, &len, pwd.c_str()), 0);
  // A 38-byte password selects mode 2 with its 12-byte salt, so an empty plain text still gives a
  // 24-byte container.
  EXPECT_EQ(len, 12 + 12);
  char out[64];
  int out_len = sizeof(out);
  EXPECT_EQ(decrypt_buffer(sealed, len, out, &out_len, pwd.c_str()), 0);
  EXPECT_EQ(out_len, 0);
}

class Opened : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the "passw0rd" row: 8 bytes means mode 1 and an 8-byte salt, so the verifier sits at
    // offsets 8 and 9.
    for (const auto& v : load_vectors())
      if (v.password == "passw0rd") vec = v;
    ASSERT_FALSE(vec.container.empty());
  }
  int open(const std::string& container, const char* pwd, int cap, std::vector<char>& out, int& len) {
    // Pre-filling with 0x55 shows whether decryption wrote anything into the buffer before
    // failing.
    out.assign(cap, '\x55');
    len = cap;
    return decrypt_buffer(container.data(), container.size(), out.data(), &len, pwd);
  }
  Vector vec;
};

TEST_F(Opened, WrongPasswordFailsOnVerifierOrCode) {
  std::vector<char> out;
  int len;
  int rc = open(vec.container, "passw0rD", 200, out, len);
  // A one-letter change can still match a 2-byte verifier by chance, so a failure on the code is
  // also accepted.
  EXPECT_TRUE(rc == VALUE_CRYPT_BAD_PASSWORD || rc == VALUE_CRYPT_BAD_MAC) << rc;
  // Flip the stored verifier: the password check is the one that fails.
  std::string c = vec.container;
  c[8] ^= 1;
  EXPECT_EQ(open(c, "passw0rd", 200, out, len), VALUE_CRYPT_BAD_PASSWORD);
}

TEST_F(Opened, TamperedContainerLeavesNoPlainText) {
  const size_t positions[] = {vec.container.size() - 1, 10, 20};  // code, ciphertext
  for (size_t pos : positions) {
    SCOPED_TRACE(pos);
    std::string c = vec.container;
    // Position 10 is the first ciphertext byte, after the 8-byte salt and 2-byte verifier.
    c[pos] ^= 0x80;
    std::vector<char> out;
    int len;
    EXPECT_EQ(open(c, "passw0rd", 200, out, len), VALUE_CRYPT_BAD_MAC);
    // On a bad code the length drops to 0 and no decrypted byte reaches out.
    EXPECT_EQ(len, 0);
    for (char ch : out) ASSERT_EQ(ch, '\x55');
  }
}

TEST_F(Opened, LengthChecksInOrder) {
  std::vector<char> out;
  int len;
  const int n = static_cast<int>(vec.container.size());
  // Capacity must exceed the container's length + 19.
  EXPECT_EQ(open(vec.container, "passw0rd", n + 19, out, len), VALUE_CRYPT_LENGTH);
  EXPECT_EQ(open(vec.container, "passw0rd", n + 20, out, len), 0);
  // S + 11 bytes (salt, verifier, 9 more) is too short once the verifier matched.
  EXPECT_EQ(open(vec.container.substr(0, 8 + 11), "passw0rd", 200, out, len), VALUE_CRYPT_LENGTH);
  // Seven bytes is shorter than the salt; nine bytes holds the salt plus only one verifier byte.
  EXPECT_EQ(open(vec.container.substr(0, 7), "passw0rd", 200, out, len), VALUE_CRYPT_LENGTH);
  EXPECT_EQ(open(vec.container.substr(0, 9), "passw0rd", 200, out, len), VALUE_CRYPT_LENGTH);
  // With a wrong verifier a short container reports the password first.
  std::string c = vec.container.substr(0, 8 + 11);
  c[8] ^= 1;
  EXPECT_EQ(open(c, "passw0rd", 200, out, len), VALUE_CRYPT_BAD_PASSWORD);
  // Salt, verifier and a code with no ciphertext: an empty value.
  EXPECT_NE(open(vec.container.substr(0, 8 + 12), "passw0rd", 200, out, len), VALUE_CRYPT_LENGTH);
}

TEST(ValueCrypt, Hex) {
  char out[8];
  int len = sizeof(out);
  // An odd number of hex digits is refused.
  EXPECT_EQ(hex2bin("0A0", 3, out, &len), VALUE_CRYPT_LENGTH);
  len = sizeof(out);
  ASSERT_EQ(hex2bin("0A", 2, out, &len), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(out[0], 10);
  len = 1;
  // Two pairs need 2 bytes, but len gives a capacity of 1.
  EXPECT_EQ(hex2bin("0a0b", 4, out, &len), VALUE_CRYPT_LENGTH);
  len = sizeof(out);
  ASSERT_EQ(hex2bin("fFzz 7-1", 8, out, &len), 0);  // strtol rules per pair, no validation
  // " 7" parses as 7, and "-1" parses as -1, stored as 0xff.
  EXPECT_EQ(std::string(out, 4), std::string("\xff\x00\x07\xff", 4));

  const unsigned char bytes[] = {10, 255};
  char text[8] = "xxxxxxx";
  len = 4;
  // Two bytes need 4 digits plus a terminating NUL, so 4 is too little and 5 fits; the returned
  // length leaves out the NUL.
  EXPECT_EQ(bin2hex(bytes, 2, text, &len), VALUE_CRYPT_LENGTH);
  len = 5;
  ASSERT_EQ(bin2hex(bytes, 2, text, &len), 0);
  EXPECT_STREQ(text, "0aff");
  EXPECT_EQ(len, 4);
}

TEST(ValueCrypt, Files) {
  const char* plain_path = "/tmp/vc_plain";
  const char* sealed_path = "/tmp/vc_sealed";
  std::ofstream(plain_path, std::ios::binary) << std::string("file\0body", 9);
  ASSERT_EQ(encrypt_file(plain_path, sealed_path, "a file password"), 0);
  // decrypt_file returns a heap buffer, released here with std::free.
  const base::CPtr<char, std::free> plain(decrypt_file(sealed_path, "a file password"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(std::string(plain.get(), 9), std::string("file\0body", 9));
  // A wrong password or a missing input file gives null; a missing input for encrypt_file gives
  // -1.
  EXPECT_EQ(decrypt_file(sealed_path, "another password"), nullptr);
  EXPECT_EQ(decrypt_file("/tmp/vc_missing", "a file password"), nullptr);
  EXPECT_EQ(encrypt_file("/tmp/vc_missing", sealed_path, "a file password"), -1);
  // A refused password leaves the target empty.
  EXPECT_EQ(encrypt_file(plain_path, sealed_path, "short"), VALUE_CRYPT_SHORT_PASSWORD);
  std::ifstream sealed(sealed_path, std::ios::binary | std::ios::ate);
  // Opened at the end, so tellg is the file size.
  EXPECT_EQ(sealed.tellg(), 0);
}

// Hands out at most 7 counting bytes per call, so a refill must call again until it is full, and
// each byte differs from the last.
int counting_entropy(unsigned char* buf, unsigned size) {
  static unsigned char next = 0;
  unsigned n = size < 7 ? size : 7;  // short reads: the refill must ask again
  for (unsigned i = 0; i < n; ++i) buf[i] = next++;
  return static_cast<int>(n);
}

int no_entropy(unsigned char*, unsigned) { return 0; }

TEST(Prng, RefillsAcrossThePoolAndFailsWithoutEntropy) {
  prng_ctx ctx;
  ASSERT_EQ(prng_init(counting_entropy, &ctx), 0);
  std::vector<unsigned char> a(700);
  ASSERT_EQ(prng_rand(a.data(), a.size(), &ctx), 0);
  // Successive output windows differ: the pool is refreshed, not replayed.
  EXPECT_NE(std::vector<unsigned char>(a.begin(), a.begin() + 260),
            std::vector<unsigned char>(a.begin() + 260, a.begin() + 520));
  prng_end(&ctx);
  // prng_end drops the entropy callback.
  EXPECT_EQ(ctx.entropy, nullptr);
  // An entropy source that yields nothing makes init fail with -1.
  EXPECT_EQ(prng_init(no_entropy, &ctx), -1);
}

TEST(Random, KernelBytes) {
  char buf[32] = {};
  EXPECT_EQ(gen_random_bytes(buf, sizeof(buf)), 32);
  // Both calls return the number of bytes they filled.
  EXPECT_EQ(crypt_entropy(buf, 8), 8);
}

}  // namespace
