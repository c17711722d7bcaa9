// The client's own judgement of one response package, for docs_signer_test: the package a signer
// written from docs/signing.md makes goes through the same reader, gates and checks as in a run.
//
//   docs_signer_check ROOT_ENVELOPE STATE_PATH
//
// Prints "nonce HEX" and waits for the package on standard input (its 64-byte header, checked
// and its length bounded as the transports do before they read further, then the length it
// announces). Then "accepted" and one line per object ("object ID VERSION SIZE SHA256", "params
// TEXT" for the parameter object), exit 0; or "refused MESSAGE", exit 1. The lines the client
// logged go to standard error. Nothing is kept: the trust state is only read. The bounds are the
// run's: the parameter object's text held in memory up to its bound, within the plain data the
// spool takes of one package; any other object's plain data only counted and digested, as the
// run does on its way to a file.

#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "exchange/signed_response.h"
#include "exchange/spool.h"
#include "kzo/package_reader.h"
#include "ssl_ptr.h"
#include "support/captured_log.h"
#include "transport/downloader.h"
#include "trust/crypto.h"

namespace {

class CountingStore final : public update::kzo::ObjectStore {
 public:
  std::unique_ptr<update::kzo::PlainSink> Open(const update::kzo::Object& described,
                                               std::error_code& ec) override {
    ec.clear();
    if (described.Type() == "KZOR") return update::kzo::MemorySink(update::Spool::kMaxParamsSize);
    return nullptr;
  }
};

int Refused(const std::error_code& ec) {
  std::cout << "refused " << ec.message() << std::endl;
  std::cerr << test_support::LogText();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: docs_signer_check ROOT_ENVELOPE STATE_PATH\n";
    return 2;
  }
  // DES comes from the legacy provider, as in the program.
  update::ProviderPtr legacy(OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so"));
  if (legacy == nullptr) legacy.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
  const update::ProviderPtr base(OSSL_PROVIDER_load(nullptr, "default"));
  if (legacy == nullptr || base == nullptr) {
    std::cerr << "docs_signer_check: cannot load the legacy and default providers\n";
    return 2;
  }

  update::SignedResponse signed_response;
  std::error_code ec;
  signed_response.Start(argv[1], argv[2], ec);
  if (ec) return Refused(ec);
  std::cout << "nonce " << signed_response.NonceText() << std::endl;

  std::string package(update::kzo::PackageFormat::kHeaderSize, '\0');
  if (!std::cin.read(package.data(), static_cast<std::streamsize>(package.size()))) {
    package.resize(static_cast<size_t>(std::cin.gcount()));
  } else {
    update::PackageBodyLength(package, ec);
    if (ec) return Refused(ec);
    package.append(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  CountingStore store;
  update::kzo::PackageReader reader(store, &signed_response, &signed_response,
                                    update::kzo::ObjectFormat::kMaxDataSize,
                                    update::Spool::kMaxPlainSize);
  // In small pieces, as a transport hands them on.
  constexpr size_t kPiece = 1000;
  for (size_t at = 0; at < package.size() && !ec; at += kPiece) {
    reader.Feed(package.data() + at, std::min(kPiece, package.size() - at), ec);
  }
  if (!ec) reader.Finish(ec);
  if (!ec) signed_response.JudgeUnpacked(reader.Objects(), ec);
  if (ec) return Refused(ec);

  std::cout << "accepted\n";
  for (const auto& object : reader.Objects()) {
    if (object->Type() == "KZOR") {
      std::cout << "params " << object->Data().substr(0, object->Data().find("\r\n\r\n"))
                << "\n";
    } else {
      std::cout << "object " << object->ID() << " " << object->Version() << " "
                << object->DataSize() << " " << update::trust::ToHex(object->DataDigest())
                << "\n";
    }
  }
  std::cerr << test_support::LogText();
  return 0;
}
