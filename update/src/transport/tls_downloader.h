// The TLS transport: the raw request and response packages over one TLS connection (TLS 1.2 or
// later, whatever the system's OpenSSL configuration allows), with the built-in client
// certificate, the server's chain checked against the system CA bundle files and its host name,
// and, when asked, a stapled OCSP answer required for the server's certificate.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "transport/downloader.h"
#include "transport/read_limits.h"

namespace update {

class TLSDownloader : public Downloader {
 public:
  explicit TLSDownloader(std::int64_t timeout = kDefaultStepLimit);
  ~TLSDownloader() override;

  void UseOCSP(bool use_ocsp) { use_ocsp_ = use_ocsp; }

  void Connect(const std::string& host, const std::string& port,
               std::error_code& error) override;
  void Write(const void* data, size_t size, std::error_code& error) override;
  void Read(PackageSink& sink, std::error_code& error) override;

  bool SetupSSLContext();
  // Frees the chain stored on the current connection and stores `chain` (may be null).
  void UpdateCertChain(STACK_OF(X509)* chain);

  static int VerifySSL(int preverify_ok, X509_STORE_CTX* ctx);
  static int VerifySSLCert(X509_STORE_CTX* ctx, void* arg);
  static int VerifyOCSP(SSL* ssl, void* arg);

 private:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  // Reads the package header into `out` (`have` bytes of it in), then the package into `sink`;
  // or hands on to ReadHTTPReply as soon as what came is HTTP.
  void ReadHead(std::string& out, std::size_t have, PackageSink& sink, ReadWatch& watch,
                int& http_status, std::error_code& error);
  // Reads on an HTTP reply header that came in place of a package, in `out`, up to
  // its empty line (or the end of the stream, `ended`); logs it as the plain-HTTP transport
  // does and sets `status` to its status code. A request to wait ends the read with
  // error::Code::asked_to_wait; `out` is left without the reply.
  void ReadHTTPReply(std::string& out, ReadWatch& watch, bool ended, int& status,
                     std::error_code& error);

  // What the log shows of `text`, a text the server sent in the handshake of `ssl` (its
  // certificate's subject, its OCSP answer): the text itself, or, when a proxy credential is
  // configured, the text through the filter of proxy/redact.h, for through a proxy the server
  // may be the proxy itself, which knows the credential.
  static std::string ShownHandshakeText(SSL* ssl, std::string_view text);

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::unique_ptr<Stream> stream_;
  bool use_ocsp_ = false;
  // Why the transport cannot work (the TLS context's configuration could not be made); every
  // operation then fails with it.
  std::error_code setup_error_;
};

// Whether `cert` was issued by a legacy distribution-server issuer that this client trusts:
// its issuer name hash is the legacy one and its signature verifies against an issuer
// certificate read from settings::legacy_issuer_file. False when that file is absent.
bool IsTrustedLegacyServer(X509* cert);

}  // namespace update
