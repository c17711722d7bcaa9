// TLS set-up of the appliance-transfer client and its built-in, enciphered credentials.
#include "wdxr_ssl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "c_ptr.h"
#include "settings.h"
#include "strlcpy.h"

namespace {

#include "appliance_credentials.inc"

// Set once ssl_create_new has run the OpenSSL initialisation calls, so later calls skip them.
bool ssl_initialised = false;

// Value of one hexadecimal digit in either case, or -1 for any other character.
constexpr int hex_digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
static_assert(sizeof settings::appliance_credential_key == 33, "the credential key is 32 hexadecimal digits");

struct aes_key {
  unsigned char bytes[16];
};

// Built at compile time from the settings key: digits 2i and 2i+1 give byte i, high nibble first,
// so the pair "3f" gives 0x3f.
constexpr aes_key credential_key() {
  aes_key k{};
  for (int i = 0; i < 16; ++i)
    k.bytes[i] = static_cast<unsigned char>(hex_digit(settings::appliance_credential_key[2 * i]) << 4 |
                                            hex_digit(settings::appliance_credential_key[2 * i + 1]));
  return k;
}

using CipherContext = base::CPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Shared body of the two cipher wrappers. Returns 0 with *out a malloc'd buffer (and *out_len set
// when non-null), or -1 with *out null and no buffer left allocated.
int aes_buffer(bool encrypt, const unsigned char* in, int in_len, unsigned char** out, int* out_len) {
  if (in == nullptr || out == nullptr || in_len < 0) return -1;
  static constexpr aes_key key = credential_key();
  static const unsigned char iv[16] = {};
  const CipherContext c(EVP_CIPHER_CTX_new());
  if (c == nullptr) return -1;
  if (EVP_CipherInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.bytes, iv, encrypt ? 1 : 0) != 1) return -1;
  // The 32 spare bytes hold the padding block that encryption adds. For example, 20 input bytes
  // encrypt to 32 in a 52-byte buffer.
  auto* buf = static_cast<unsigned char*>(malloc(size_t(in_len) + 32));
  *out = buf;
  int n = 0, fin = 0;
  bool ok = buf != nullptr && EVP_CipherUpdate(c.get(), buf, &n, in, in_len) == 1 &&
            EVP_CipherFinal_ex(c.get(), buf + n, &fin) == 1;
  // n counts the bytes from the update step and fin the bytes from the final padding step.
  int total = n + fin;
  // Deciphering to nothing counts as a failure, so a deciphered credential is never zero-length.
  if (ok && !encrypt && total == 0) ok = false;
  if (!ok) {
    if (buf != nullptr) {
      // Part of the output may already be written, so the whole buffer is wiped before it is
      // freed.
      OPENSSL_cleanse(buf, size_t(in_len) + 32);
      free(buf);
    }
    *out = nullptr;
    return -1;
  }
  if (out_len != nullptr) *out_len = total;
  if (encrypt) return 0;
  // Deciphered text ends in a NUL so PEM readers can take it as a string; the buffer is sized to
  // it. The shrink copies in place or moves; the spare tail is wiped first either way.
  OPENSSL_cleanse(buf + total, size_t(in_len) + 32 - size_t(total));
  // total + 1 keeps room for the terminating NUL. For example, 48 enciphered bytes that decipher
  // to 40 shrink the 80-byte buffer to 41.
  auto* shrunk = static_cast<unsigned char*>(realloc(buf, size_t(total) + 1));
  if (shrunk == nullptr) {
    OPENSSL_cleanse(buf, size_t(total));
    free(buf);
    *out = nullptr;
    return -1;
  }
  shrunk[total] = '\0';
  *out = shrunk;
  return 0;
}

using Bio = base::CPtr<BIO, BIO_free>;
using Cert = base::CPtr<X509, X509_free>;
using Key = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using SslContext = base::CPtr<SSL_CTX, SSL_CTX_free>;
using Ssl = base::CPtr<SSL, SSL_free>;

// A deciphered credential, wiped and freed on every path.
class plain_text {
 public:
  // Deciphers len bytes of enc. A zero length or a failed deciphering leaves the object false. len
  // is narrowed to int for the cipher call.
  plain_text(const unsigned char* enc, size_t len) {
    if (len != 0 && Aes128CBCDecBuffer(enc, int(len), &data_, &len_) != 0) data_ = nullptr;
  }
  ~plain_text() {
    if (data_ != nullptr) {
      OPENSSL_cleanse(data_, size_t(len_));
      free(data_);
    }
  }
  plain_text(const plain_text&) = delete;
  plain_text& operator=(const plain_text&) = delete;
  unsigned char* data() const { return data_; }
  // Counts the deciphered bytes, without the trailing NUL that data() also holds.
  int size() const { return len_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  unsigned char* data_ = nullptr;
  int len_ = 0;
};

}  // namespace

int Aes128CBCEncBuffer(const unsigned char* in, int in_len, unsigned char** out, int* out_len) {
  return aes_buffer(true, in, in_len, out, out_len);
}

int Aes128CBCDecBuffer(const unsigned char* in, int in_len, unsigned char** out, int* out_len) {
  return aes_buffer(false, in, in_len, out, out_len);
}

// A plain free, with no wiping.
void FreeSecBuffer(void* buffer) { free(buffer); }

// Both return a constant false, so ssl_cipher_list never picks the "3DES" or "DES" lists.
bool is_fips_cc_enabled() { return false; }
bool forced_low_crypto() { return false; }

// Bit 0 picks the HIGH list, which bit 1 widens to MEDIUM. Without bit 0, bit 2 picks ALL. With
// neither bit the list is "NULL". For example, flags 3 give "HIGH:MEDIUM:@STRENGTH" and flags 4
// give "ALL:@STRENGTH".
const char* ssl_cipher_list(uint8_t flags) {
  if (flags & 1) {
    if (is_fips_cc_enabled()) return "3DES:AES:@STRENGTH";
    return (flags & 2) ? "HIGH:MEDIUM:@STRENGTH" : "HIGH:@STRENGTH";
  }
  if (flags & 4) return forced_low_crypto() ? "DES:@STRENGTH" : "ALL:@STRENGTH";
  return "NULL";
}

// Adds every PEM certificate of the deciphered CA bundle to ctx's store. Reading stops at the end
// of the buffer or at the first block that does not parse.
int SetSSLCa(SSL_CTX* ctx) {
  if (ctx == nullptr) return -1;
  plain_text pem(cacert_enc, sizeof cacert_enc);
  if (!pem) return -1;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const Bio bio(BIO_new_mem_buf(pem.data(), pem.size()));
  if (store == nullptr || bio == nullptr) return -1;
  while (const Cert cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    X509_STORE_add_cert(store, cert.get());  // a duplicate is no reason to fail
  }
  // Reading past the last certificate leaves an end-of-data error on OpenSSL's queue. Clearing it
  // keeps it from showing up against a later call on this thread.
  ERR_clear_error();
  return 0;
}

// PEM password callback: copies the deciphered passphrase into buf, cut by strlcpy to size - 1
// characters, and returns its length. It returns 0 (no passphrase) on bad arguments or a failed
// deciphering.
int server_key_passwd_cb(char* buf, int size, int /*rwflag*/, void* /*userdata*/) {
  if (buf == nullptr || size <= 0) return 0;
  plain_text pass(pwd_server_key, sizeof pwd_server_key);
  if (!pass || pass.size() == 0) return 0;
  strlcpy(buf, reinterpret_cast<const char*>(pass.data()), size_t(size));
  return int(strlen(buf));
}

// Returns 0 only when both the certificate and the private key parse and ctx accepts them. The key
// is read with server_key_passwd_cb supplying its passphrase.
int SetSSLCertAndKey(SSL_CTX* ctx) {
  if (ctx == nullptr) return -1;
  plain_text crt(server_crt_enc, sizeof server_crt_enc);
  if (!crt) return -1;
  plain_text key(server_key_enc, sizeof server_key_enc);
  int rc = -1;
  const Bio cb(BIO_new_mem_buf(crt.data(), crt.size()));
  const Cert cert(cb != nullptr ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (cert != nullptr && SSL_CTX_use_certificate(ctx, cert.get()) == 1 && key) {
    const Bio kb(BIO_new_mem_buf(key.data(), key.size()));
    const Key pkey(kb != nullptr ? PEM_read_bio_PrivateKey(kb.get(), nullptr, server_key_passwd_cb, nullptr) : nullptr);
    if (pkey != nullptr && SSL_CTX_use_PrivateKey(ctx, pkey.get()) == 1) rc = 0;
  }
  ERR_clear_error();
  return rc;
}

// First certificate of the CA bundle, which the caller frees with X509_free, or null.
X509* GetX509Ca() {
  plain_text pem(cacert_enc, sizeof cacert_enc);
  if (!pem) return nullptr;
  const Bio bio(BIO_new_mem_buf(pem.data(), pem.size()));
  return bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

// Copies the deciphered bytes, with no NUL added, into dest only when size is at least their
// count.
int GetSSLIPSCertOrKey(unsigned char* dest, int32_t size, int kind) {
  if (dest == nullptr) return -1;
  const unsigned char* enc;
  size_t len;
  switch (kind) {
    case 0: enc = server_ips_crt_enc; len = sizeof server_ips_crt_enc; break;
    case 1: enc = server_ips_key_enc; len = sizeof server_ips_key_enc; break;
    case 2: enc = cacert_enc; len = sizeof cacert_enc; break;
    default: return -1;
  }
  // An item left empty in the credentials is refused before any deciphering.
  if (len == 0) return -1;
  plain_text plain(enc, len);
  if (!plain) return -1;
  if (size >= plain.size()) memcpy(dest, plain.data(), size_t(plain.size()));
  return 0;
}

// On success *ssl and *ctx belong to the caller. On any failure both stay null, and the holders
// free whatever was built so far. A negative sock leaves the session without a descriptor.
int ssl_create_new(SSL** ssl, SSL_CTX** ctx, int sock, uint8_t cipher_flags) {
  if (ssl == nullptr || ctx == nullptr) return -1;
  *ssl = nullptr;
  *ctx = nullptr;
  if (!ssl_initialised) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    ssl_initialised = true;
  }
  // Both are the caller's only once the whole set-up has succeeded (ssl_disconnect frees them).
  SslContext c(SSL_CTX_new(TLS_client_method()));
  if (c == nullptr) return -1;
  // TLS 1.2 at the least, whatever the system's OpenSSL configuration allows.
  if (SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return -1;
  }
  // The appliance's certificate must chain to the built-in CA certificates: the handshake fails
  // for any other peer.
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  // The client presents its own certificate and key besides trusting the built-in CA certificates,
  // and any failing step ends the set-up.
  if (SetSSLCertAndKey(c.get()) != 0 || SetSSLCa(c.get()) != 0 ||
      SSL_CTX_set_cipher_list(c.get(), ssl_cipher_list(cipher_flags)) != 1) {
    ERR_clear_error();
    return -1;
  }
  Ssl s(SSL_new(c.get()));
  if (s == nullptr || (sock >= 0 && SSL_set_fd(s.get(), sock) != 1)) {
    ERR_clear_error();
    return -1;
  }
  *ssl = s.release();
  *ctx = c.release();
  return 0;
}

// Runs one handshake step. On a non-blocking socket the caller calls again once the socket is
// readable (1) or writable (2).
int ssl_connect(SSL* ssl) {
  if (ssl == nullptr) return -1;
  int rc = SSL_connect(ssl);
  if (rc == 1) return 0;
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ: return 1;
    case SSL_ERROR_WANT_WRITE: return 2;
    default: ERR_clear_error(); return -1;
  }
}

int ssl_verify_cert(SSL* ssl) {
  if (ssl == nullptr) return -1;
  // The certificate is only checked for presence and freed at once. This check is needed because
  // the verify result also reads X509_V_OK when the peer sent no certificate.
  if (Cert(SSL_get1_peer_certificate(ssl)) == nullptr) return -1;
  return SSL_get_verify_result(ssl) == X509_V_OK ? 0 : -1;
}

void ssl_disconnect(SSL* ssl, SSL_CTX* ctx) {
  if (ssl != nullptr) {
    // When SSL_shutdown does not report a finished two-way close, the sending side of the socket
    // is shut down so the peer sees end of data. The descriptor itself is not closed here.
    if (SSL_shutdown(ssl) <= 0) {
      int fd = SSL_get_fd(ssl);
      if (fd >= 0) shutdown(fd, SHUT_WR);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

const char* ssl_res_str(int code) {
  switch (code) {
    case 0: return "SSL connected";
    case 1: return "SSL want read";
    case 2: return "SSL want write";
    case -1: return "SSL error";
    case -2: return "SSL response error";
    case -3: return "SSL overflow";
    default: return "unknown";
  }
}

namespace {

// Fills buf from format and the install prefix on first use, then returns it unchanged. An empty
// buf marks first use.
const char* location(char (&buf)[256], const char* format) {
  if (buf[0] == '\0') snprintf(buf, sizeof buf, format, "/opt/velkarin");
  return buf;
}

// Namespace-scope arrays start zeroed, so each location is built on its first call.
char brw_cert[256], brw_key[256], ca_cert[256];

}  // namespace

const char* get_brw_cert_location() { return location(brw_cert, "%s/certs/server.crt"); }
const char* get_brw_priv_key_location() { return location(brw_key, "%s/certs/server.key"); }
const char* get_ca_cert_location() { return location(ca_cert, "%s/certs/cacert.pem"); }
