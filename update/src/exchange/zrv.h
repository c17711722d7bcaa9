// One request-and-response exchange of the update protocol with a distribution server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "attributes.h"
#include "exchange/response_gates.h"
#include "exchange/spool.h"
#include "exchange/trust_state.h"
#include "kzo/object.h"
#include "kzo/package.h"
#include "kzo/package_reader.h"
#include "kzo/params.h"
#include "transport/downloader.h"
#include "transport/read_limits.h"

namespace update {

class ZRVDownload {
 public:
  using Objects = std::vector<std::shared_ptr<const kzo::Object>>;
  // The steps of one exchange, in order.
  enum class Step { kConnect, kPack, kWrite, kRead, kParse };
  // Each attempt's response is judged by fresh gates of `make_gates` (response_gates.h): the
  // program's run hands in the signed response's; a program built to measure the run without
  // the checks of signed content (bench/update_run) hands in its own.
  explicit ZRVDownload(GatesMaker make_gates);

  void SetProxy(const Attributes::Proxy& proxy) { proxy_ = proxy; }
  void SetNetwork(const Attributes::Network& network) { network_ = network; }
  // The time one attempt at a server may take, from the start of its connection to the end of
  // its response (read_limits.h).
  void SetMaxTime(std::chrono::nanoseconds max_time) { max_time_ = max_time; }
  void AddRequestParam(const std::string& key, const std::string& value);
  std::shared_ptr<kzo::Object> AddRequestObject();
  void BuildRequestPackage(kzo::Package& package) const;

  // One exchange with host:port. What the response carried is kept only when the whole
  // exchange succeeded and every signed check passed (signed_response.h); a failed exchange
  // leaves no parameters or objects behind, and its spool is gone. The objects' plain data lies
  // in the spool of this exchange (kzo::Object::DataFile) until the next Download or the end of
  // this exchange. The request carries a fresh "Nonce" each time, and the trusted root's version
  // ("RootVersion").
  void Download(const std::string& host, const std::string& port, std::error_code& ec);
  // Where the trusted root and the trust state are read (tests name their own).
  void SetTrustPaths(const std::string& installed_root, const std::string& state) {
    installed_root_ = installed_root;
    trust_state_ = state;
  }

  // The request to wait (HTTP 429 or 503) that ended the last Download, if any.
  const std::optional<Downloader::WaitRequest>& AskedToWait() const { return asked_to_wait_; }
  // Whether the exchanges go over plain HTTP, where anyone on the path can write a reply.
  bool PlainHTTP() const { return !network_.use_tls; }
  // Bytes of the response package the last Download received.
  std::uint64_t BytesReceived() const { return bytes_received_; }

  const kzo::Params& ResponseParams() const { return response_params_; }
  const Objects& ResponseObjects() const { return response_objects_; }
  Objects ResponseObjects(const std::string& id) const;

 private:
  // The package that `reader` read into `spool`, once the read succeeded: its lines written, its
  // objects judged by the attempt's gates, then kept.
  void TakeResponse(kzo::PackageReader& reader, ResponseGates& gates, const Spool& spool,
                    std::error_code& ec);
  void KeepResponse(const std::vector<std::shared_ptr<kzo::Object>>& objects,
                    const kzo::Object* params, const ResponseGates& gates, std::error_code& ec);
  // The exchange's steps; `step` follows them, so that a failure thrown out of one is known
  // as that step's.
  void ExchangeUnguarded(const std::string& host, const std::string& port, Step& step,
                         std::error_code& ec);

  GatesMaker make_gates_;
  std::string installed_root_ = kInstalledRoot;
  std::string trust_state_ = kTrustStatePath;
  Attributes::Proxy proxy_;
  Attributes::Network network_;
  std::chrono::nanoseconds max_time_ = ReadLimits().budget;
  kzo::Params request_params_;
  std::vector<std::shared_ptr<kzo::Object>> request_objects_;
  kzo::Params response_params_;
  Objects response_objects_;
  std::optional<Downloader::WaitRequest> asked_to_wait_;
  std::uint64_t bytes_received_ = 0;
  // The spool holding the kept objects' plain data, until the exchange is done with.
  std::unique_ptr<Spool> spool_;
};

}  // namespace update
