#include "transport/tls_downloader.h"

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <asio/error.hpp>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "endpoint.h"
#include "error.h"
#include "http_header.h"
#include "kzo/error.h"
#include "kzo/package_format.h"
#include "proxy/redact.h"
#include "secret.h"
#include "settings.h"
#include "ssl_ptr.h"
#include "task.h"
#include "transport/client_credentials.h"
#include "transport/http_reply.h"
#include "transport/reply_excerpt.h"
#include "transport/timed_read.h"
#include "vlkc_log.h"

namespace update {

namespace {

// Issuer name hash of the distribution servers of the legacy network.
constexpr unsigned long kLegacyIssuerHash = 0xa15c7b4fUL;

// How a reply in HTTP begins, where a package was expected.
constexpr std::string_view kHTTPPrefix = "HTTP/";

// The stapled answer's times may be this far off.
constexpr long kOCSPLeeway = 300;

constexpr const char* kCABundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/certs/ca-bundle.crt",
    "/etc/pki/tls/certs/ca-bundle.trust.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
};

// The connection object's slot for the verified server chain.
int ChainIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The context's slot for the transport that owns it: the verification callbacks are static, and
// what they log of the server's texts depends on the transport's proxy credential.
int OwnerIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The most of a text of the server's handshake that the filter looks at: the log writer takes no
// more of a message, and a certificate's subject or an OCSP answer is far shorter.
constexpr std::size_t kMaxHandshakeText = 4096;

void FreeChain(STACK_OF(X509)* chain) {
  if (chain) sk_X509_pop_free(chain, X509_free);
}

// The subject of `cert` in the one-line form, of at most kMaxHandshakeText characters (the
// entries that do not fit are left out), up to the first NUL of the buffer. Through a proxy, a
// server may quote the credential in it: it is held as a secret.
Secret SubjectText(X509* cert) {
  // New bytes are zero: the text is empty where no name could be written.
  Secret text;
  text.Resize(kMaxHandshakeText + 1);
  if (!X509_NAME_oneline(X509_get_subject_name(cert), text.data(),
                         static_cast<int>(text.size()))) {
    ERR_clear_error();
  }
  return text;
}

// The printed form of `response`, up to the first NUL of the buffer; empty when it cannot be
// printed. Held as a secret, as the subject is: the memory BIO that prints it is a secure one,
// which wipes its buffers before it frees them.
Secret ResponseText(OCSP_RESPONSE* response) {
  Secret text;
  BioPtr mem(BIO_new(BIO_s_secmem()));
  if (mem && OCSP_RESPONSE_print(mem.get(), response, 0) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &data);
    if (n > 0 && data) text.Append(std::string_view(data, static_cast<std::size_t>(n)));
  }
  ERR_clear_error();
  text.Append(std::string_view("", 1));
  return text;
}

// Loads the client's certificate or key (`part`) into the context: deciphers the stored text,
// reads the PEM object from it and hands that to the context. A failure logs "Failed to load
// client <part>", after "Failed to read client <part>" when the text holds no such object.
template <typename Ptr, typename Read, typename Use>
bool LoadClientPart(const char* part, const Ciphertext& text, Read read, Use use) {
  BioChainPtr chain = OpenCiphertext(text);
  if (!chain) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to load client %s", part);
    return false;
  }
  Ptr object(read(chain.get()));
  if (!object) VLKC_LOG(VLKC_LOG_ERROR, "Failed to read client %s", part);
  if (!object || use(object.get()) != 1) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to load client %s", part);
    ERR_clear_error();
    return false;
  }
  return true;
}

// The error of the OpenSSL call that just failed, as asio reports OpenSSL errors.
std::error_code LastSSLError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::make_error_code(std::errc::io_error);
  return std::error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

// Names the server the certificate must match: an address by the certificate's IP address
// entries, compared with the very bytes connected to, a name by its DNS names and in the server
// name indication, which carries names only.
bool ExpectPeer(SSL* ssl, const endpoint::Target& server) {
  if (server.address) {
    if (server.address->is_v4()) {
      const auto bytes = server.address->to_v4().to_bytes();
      return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), bytes.data(), bytes.size()) == 1;
    }
    const auto bytes = server.address->to_v6().to_bytes();
    return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), bytes.data(), bytes.size()) == 1;
  }
  const char* host = server.host.c_str();
  return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
}

// What the server answered to the versions offered, noted as its messages arrive. A server
// below the floor fails the handshake with OpenSSL's "unsupported protocol" (or with an alert
// of its own), which does not say which version the server speaks.
struct ServerVersion {
  // The version of the server's hello; 0 before one came.
  int hello = 0;
  // Whether the server refused the versions offered with a protocol-version alert.
  bool refused = false;
};

void NoteServerVersion(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                       void* arg) {
  if (write_p) return;
  auto& noted = *static_cast<ServerVersion*>(arg);
  const auto* message = static_cast<const unsigned char*>(buf);
  if (content_type == SSL3_RT_ALERT && len >= 2 && message[1] == SSL_AD_PROTOCOL_VERSION) {
    noted.refused = true;
  }
  // Type, three bytes of length, then the version the server chose.
  if (content_type == SSL3_RT_HANDSHAKE && len >= 6 && message[0] == SSL3_MT_SERVER_HELLO) {
    noted.hello = message[4] << 8 | message[5];
  }
}

// The name of a protocol version below the floor; null for any other.
const char* OldVersionName(int version) {
  switch (version) {
    case SSL3_VERSION:
      return "SSLv3";
    case TLS1_VERSION:
      return "TLSv1.0";
    case TLS1_1_VERSION:
      return "TLSv1.1";
    default:
      return nullptr;
  }
}

// One line for a handshake that failed on the protocol version.
void LogOldVersion(const ServerVersion& noted) {
  if (const char* old = OldVersionName(noted.hello)) {
    VLKC_LOG(VLKC_LOG_ERROR, "TLS server offers only %s", old);
  } else if (noted.refused && noted.hello == 0) {
    // A server of a current stack refuses at once; which older version it speaks is not said.
    VLKC_LOG(VLKC_LOG_ERROR, "TLS server offers neither TLSv1.2 nor TLSv1.3");
  }
}

// The status callback's verdict from what a verified response says of the server's
// certificate: 1 good; -1 revoked, unknown, outside its validity, or not in the response.
int ServerCertificateStatus(OCSP_BASICRESP* basic, X509* cert, X509* issuer) {
  const EVP_MD* digests[] = {EVP_sha256(), nullptr};
  for (const EVP_MD* digest : digests) {
    OcspCertIdPtr id(OCSP_cert_to_id(digest, cert, issuer));
    if (!id) continue;
    int cert_status = -1;
    int reason = -1;
    ASN1_GENERALIZEDTIME* revoked_at = nullptr;
    ASN1_GENERALIZEDTIME* this_update = nullptr;
    ASN1_GENERALIZEDTIME* next_update = nullptr;
    if (OCSP_resp_find_status(basic, id.get(), &cert_status, &reason, &revoked_at,
                              &this_update, &next_update) != 1) {
      continue;
    }
    if (OCSP_check_validity(this_update, next_update, kOCSPLeeway, -1) != 1) continue;
    ERR_clear_error();
    switch (cert_status) {
      case V_OCSP_CERTSTATUS_GOOD:
        VLKC_LOG(VLKC_LOG_INFO, "Server certificate validated by OCSP");
        return 1;
      case V_OCSP_CERTSTATUS_REVOKED:
        VLKC_LOG(VLKC_LOG_ERROR, "Server certificate has been revoked");
        return -1;
      default:
        VLKC_LOG(VLKC_LOG_ERROR, "Server certificate status known, treating it as invalid");
        return -1;
    }
  }
  ERR_clear_error();
  VLKC_LOG(VLKC_LOG_ERROR, "Server certificate status known, treating it as invalid");
  return -1;
}

}  // namespace

bool IsTrustedLegacyServer(X509* cert) {
  if (!cert || X509_issuer_name_hash(cert) != kLegacyIssuerHash) return false;
  BioPtr file(BIO_new_file(settings::legacy_issuer_file, "r"));
  bool trusted = false;
  while (file && !trusted) {
    X509Ptr issuer(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!issuer) break;
    EVP_PKEY* key = X509_get0_pubkey(issuer.get());
    trusted = key && X509_check_issued(issuer.get(), cert) == X509_V_OK &&
              X509_verify(cert, key) == 1;
  }
  ERR_clear_error();
  return trusted;
}

TLSDownloader::TLSDownloader(std::int64_t timeout)
    : Downloader(timeout),
      io_(std::make_unique<asio::io_context>()),
      ssl_(std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client)),
      stream_(std::make_unique<Stream>(*io_, *ssl_)) {
  if (!SetupSSLContext()) {
    setup_error_ = std::make_error_code(std::errc::invalid_argument);
  }
}

TLSDownloader::~TLSDownloader() {
  if (stream_) UpdateCertChain(nullptr);
  stream_.reset();
  ssl_.reset();
  io_.reset();
}

bool TLSDownloader::SetupSSLContext() {
  SSL_CTX* ctx = ssl_->native_handle();
  // TLS 1.2 at the least, whatever the system's OpenSSL configuration would allow.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to set the lowest TLS version");
    ERR_clear_error();
    return false;
  }

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
  if (!lookup) return false;
  for (const char* bundle : kCABundles) {
    // A missing bundle is normal: each distribution ships one or two of these.
    (void)X509_LOOKUP_load_file(lookup, bundle, X509_FILETYPE_PEM);
  }
  ERR_clear_error();

  if (SSL_CTX_set_ex_data(ctx, OwnerIndex(), this) != 1) {
    ERR_clear_error();
    return false;
  }
  SSL_CTX_set_cert_verify_callback(ctx, &TLSDownloader::VerifySSLCert, this);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &TLSDownloader::VerifySSL);
  SSL_CTX_set_tlsext_status_cb(ctx, &TLSDownloader::VerifyOCSP);

  const bool loaded =
      LoadClientPart<X509Ptr>(
          "certificate", ClientCert(),
          [](BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); },
          [ctx](X509* cert) { return SSL_CTX_use_certificate(ctx, cert); }) &&
      LoadClientPart<EvpKeyPtr>(
          "key", ClientKey(),
          [](BIO* bio) {
            return PEM_read_bio_PrivateKey(bio, nullptr, &ClientKey::PasswordCallback, nullptr);
          },
          [ctx](EVP_PKEY* key) { return SSL_CTX_use_PrivateKey(ctx, key); });
  if (!loaded) return false;
  if (SSL_CTX_check_private_key(ctx) != 1) {
    VLKC_LOG(VLKC_LOG_ERROR, "Bad certificate/key pair");
    ERR_clear_error();
    return false;
  }
  return true;
}

void TLSDownloader::UpdateCertChain(STACK_OF(X509)* chain) {
  SSL* ssl = stream_->native_handle();
  FreeChain(static_cast<STACK_OF(X509)*>(SSL_get_ex_data(ssl, ChainIndex())));
  if (SSL_set_ex_data(ssl, ChainIndex(), chain) != 1) {
    VLKC_LOG(VLKC_LOG_WARNING, "Failed to save current SSL cert chain");
    SSL_set_ex_data(ssl, ChainIndex(), nullptr);
    FreeChain(chain);
    ERR_clear_error();
  }
}

void TLSDownloader::Connect(const std::string& host, const std::string& port,
                            std::error_code& error) {
  error.clear();
  if (setup_error_) {
    error = setup_error_;
    return;
  }
  UpdateCertChain(nullptr);
  stream_.reset();
  stream_ = std::make_unique<Stream>(*io_, *ssl_);

  const endpoint::Target server = endpoint::Read("server", host, port, error);
  if (error) return;
  Tunnel(*io_, stream_->next_layer(), server, error);
  if (error) return;

  SSL* ssl = stream_->native_handle();
  if (!ExpectPeer(ssl, server)) {
    error = LastSSLError();
    return;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (use_ocsp_ && SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp) != 1) {
    error = LastSSLError();
    return;
  }
  ServerVersion noted;
  SSL_set_msg_callback(ssl, &NoteServerVersion);
  SSL_set_msg_callback_arg(ssl, &noted);
  stream_->async_handshake(asio::ssl::stream_base::client,
                           [&error](const std::error_code& result) { error = result; });
  task::RunFor(*io_, StepTime(), task::CloseSocket(stream_->next_layer()), error);
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_msg_callback_arg(ssl, nullptr);
  if (error) LogOldVersion(noted);
  CheckAttemptTime("TLS handshake", error);
}

void TLSDownloader::Write(const void* data, size_t size, std::error_code& error) {
  error.clear();
  if (setup_error_) {
    error = setup_error_;
    return;
  }
  asio::async_write(*stream_, asio::buffer(data, size),
                    [&error](const std::error_code& result, std::size_t) { error = result; });
  task::RunFor(*io_, StepTime(), task::CloseSocket(stream_->next_layer()), error);
  CheckAttemptTime("request", error);
}

void TLSDownloader::Read(PackageSink& sink, std::error_code& error) {
  error.clear();
  asked_to_wait_.reset();
  if (setup_error_) {
    error = setup_error_;
    return;
  }
  // The package header, or an HTTP reply that came in its place.
  std::string out(kzo::PackageFormat::kHeaderSize, '\0');
  // The bounds count from here, over the package header and the rest together.
  ReadWatch watch(read_limits_, ReadWatch::Clock::now());
  int http_status = 0;
  ReadHead(out, 0, sink, watch, http_status, error);
  // The TLS reader sets no receive low-water mark: it takes each record as it comes.
  const auto waiting = [] { return std::uint64_t{0}; };
  task::RunRead(*io_, watch, waiting, task::CloseSocket(stream_->next_layer()), error);
  if (error == error::Code::asked_to_wait) return;
  // Any other reply in HTTP is no package, whatever its status.
  if (http_status != 0 && !error) error = kzo::error::Code::bad_package_header;
  if (EndedOnNoPackage(error, out)) {
    // Over a proxy, the reply came after the credential was sent.
    LogNotAPackage(http_status > 0 ? "HTTP status " + std::to_string(http_status) : std::string(),
                   out, ProxySecrets());
  }
}

void TLSDownloader::ReadHead(std::string& out, std::size_t have, PackageSink& sink,
                             ReadWatch& watch, int& http_status, std::error_code& error) {
  stream_->async_read_some(
      asio::buffer(&out[have], kzo::PackageFormat::kHeaderSize - have),
      [this, &out, have, &sink, &watch, &http_status, &error](const std::error_code& result,
                                                              std::size_t n) {
        const std::size_t now = have + n;
        const std::string_view head = std::string_view(out).substr(0, now);
        // A server that is busy (or a front end before it) answers in HTTP even here, with a
        // reply that may be shorter than a package header; the end of the stream ends that
        // reply, and fails only a package.
        const bool http = head.size() >= kHTTPPrefix.size() &&
                          head.compare(0, kHTTPPrefix.size(), kHTTPPrefix) == 0;
        const bool ended = http && result == asio::error::eof;
        if (!ReadGoesOn(watch, out, have, n, ended ? std::error_code() : result, error)) return;
        if (http) {
          out.resize(now);
          ReadHTTPReply(out, watch, ended, http_status, error);
          return;
        }
        if (now < kzo::PackageFormat::kHeaderSize) {
          ReadHead(out, now, sink, watch, http_status, error);
          return;
        }
        AsyncFeedPackage(*stream_, sink, out, watch, error);
      });
}

void TLSDownloader::ReadHTTPReply(std::string& out, ReadWatch& watch, bool ended, int& status,
                                  std::error_code& error) {
  const std::string_view got = std::string_view(out);
  const std::size_t end = http_header::End(got);
  if (end != std::string_view::npos || ended) {
    const std::string header(got.substr(0, end == std::string_view::npos ? got.size() : end));
    status = TakeReplyHeader(header, error);
    if (error) out.clear();
    return;
  }
  if (got.size() >= kMaxHTTPHeaderLength) {
    error = std::error_code(EMSGSIZE, std::system_category());
    return;
  }
  const std::size_t have = out.size();
  out.resize(kMaxHTTPHeaderLength);
  stream_->async_read_some(
      asio::buffer(&out[have], out.size() - have),
      [this, &out, have, &watch, &status, &error](const std::error_code& result,
                                                         std::size_t n) {
        const bool ended = result == asio::error::eof;
        if (!ReadGoesOn(watch, out, have, n, ended ? std::error_code() : result, error)) return;
        out.resize(have + n);
        ReadHTTPReply(out, watch, ended, status, error);
      });
}

std::string TLSDownloader::ShownHandshakeText(SSL* ssl, std::string_view text) {
  const auto* owner = ssl == nullptr ? nullptr
                                     : static_cast<const TLSDownloader*>(SSL_CTX_get_ex_data(
                                           SSL_get_SSL_CTX(ssl), OwnerIndex()));
  // Every context has its owner in the slot (SetupSSLContext); without it, whether a credential
  // was sent is not known, and nothing of the text is shown.
  if (owner == nullptr) return std::string();
  const Attributes::Proxy& proxy = owner->proxy_;
  if (proxy.username.empty() && proxy.password.empty()) return std::string(text);
  bool cut = false;
  return proxy::ShownText(text, kMaxHandshakeText, owner->ProxySecrets(), cut);
}

int TLSDownloader::VerifySSL(int preverify_ok, X509_STORE_CTX* ctx) {
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (!cert) return preverify_ok;
  {
    const Secret subject = SubjectText(cert);
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    VLKC_LOG(VLKC_LOG_DEBUG, "Verifying: %s", ShownHandshakeText(ssl, subject.data()).c_str());
  }
  if (preverify_ok) return preverify_ok;
  if (X509_STORE_CTX_get_error_depth(ctx) == 0 && IsTrustedLegacyServer(cert)) {
    VLKC_LOG(VLKC_LOG_WARNING, "Legacy ZRV detected");
    return 1;
  }
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to verify cert: %s",
           X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  return 0;
}

int TLSDownloader::VerifySSLCert(X509_STORE_CTX* ctx, void* arg) {
  const int r = X509_verify_cert(ctx);
  if (r <= 0) return 0;  // -1 is an error of the check itself: not verified either
  VLKC_LOG(VLKC_LOG_DEBUG, "Server certificate chain verified");
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx);
  if (!chain) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to duplicate server certificate chain");
    return 0;
  }
  if (arg) {
    static_cast<TLSDownloader*>(arg)->UpdateCertChain(chain);
  } else {
    FreeChain(chain);
  }
  return r;
}

int TLSDownloader::VerifyOCSP(SSL* ssl, void*) {
  auto* chain = static_cast<STACK_OF(X509)*>(SSL_get_ex_data(ssl, ChainIndex()));
  if (!chain) {
    VLKC_LOG(VLKC_LOG_ERROR, "No certificate chain found in SSL object");
    return -1;
  }
  if (sk_X509_num(chain) <= 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "No server cert found in certificate chain");
    return -1;
  }
  X509* cert = sk_X509_value(chain, 0);

  const unsigned char* der = nullptr;
  const long der_size = SSL_get_tlsext_status_ocsp_resp(ssl, &der);
  if (der_size == -1 || !der) {
    if (IsTrustedLegacyServer(cert)) {
      VLKC_LOG(VLKC_LOG_INFO, "No OCSP response received, but the server is a legacy ZRV");
      return 1;
    }
    VLKC_LOG(VLKC_LOG_ERROR, "No OCSP response received");
    return 0;
  }

  OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &der, der_size));
  if (!response) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to parse OCSP response");
    ERR_clear_error();
    return -1;
  }
  {
    const Secret text = ResponseText(response.get());
    VLKC_LOG(VLKC_LOG_DEBUG, "OCSP response:\n%s", ShownHandshakeText(ssl, text.data()).c_str());
  }
  const int status = OCSP_response_status(response.get());
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    VLKC_LOG(VLKC_LOG_ERROR, "Bad OCSP response status: %d", status);
    return -1;
  }
  OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
  if (!basic) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to get basic OCSP response");
    ERR_clear_error();
    return -1;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  if (!store) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to get SSL cert store context");
    return -1;
  }
  // No OCSP_TRUSTOTHER: the signer must chain to the trust store or be the issuer's delegated
  // responder; a certificate that the server itself sent proves nothing about that server.
  if (OCSP_basic_verify(basic.get(), chain, store, 0) <= 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to verify basic OCSP response");
    ERR_clear_error();
    return -1;
  }
  VLKC_LOG(VLKC_LOG_INFO, "Basic OCSP response verified");

  X509* issuer = sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : nullptr;
  if (!issuer) {
    VLKC_LOG(VLKC_LOG_ERROR, "Server certificate status known, treating it as invalid");
    return -1;
  }
  return ServerCertificateStatus(basic.get(), cert, issuer);
}

}  // namespace update
