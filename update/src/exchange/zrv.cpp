#include "exchange/zrv.h"

#include <algorithm>
#include <string>
#include <utility>

#include "component/work_dir.h"
#include "endpoint.h"
#include "error.h"
#include "exception_code.h"
#include "exchange/free_space.h"
#include "kzo/error.h"
#include "kzo/package_reader.h"
#include "transport/legacy_downloader.h"
#include "transport/tls_downloader.h"
#include "trust/error.h"
#include "vlkc_log.h"

namespace update {

namespace {

// Hands what the transport reads to the push reader.
class ReaderSink final : public PackageSink {
 public:
  explicit ReaderSink(kzo::PackageReader& reader) : reader_(reader) {}
  void Take(const char* data, std::size_t size, std::error_code& ec) override {
    reader_.Feed(data, size, ec);
  }

 private:
  kzo::PackageReader& reader_;
};

// What the failure line of an exchange's step says before the error's message.
const char* FailedStep(ZRVDownload::Step step) {
  switch (step) {
    case ZRVDownload::Step::kConnect: return "Failed to connect";
    case ZRVDownload::Step::kPack: return "Failed to get package data";
    case ZRVDownload::Step::kWrite: return "Failed to write to remote server";
    case ZRVDownload::Step::kRead: return "Failed to read from remote server";
    case ZRVDownload::Step::kParse: return "Failed to process response";
  }
  return "Failed";
}

// Logs the failure of an exchange's step with that step's own line: the one place these lines
// are written, for an error a step returns and for an exception alike.
void LogFailure(ZRVDownload::Step step, const std::string& message) {
  VLKC_LOG(VLKC_LOG_ERROR, "%s: %s", FailedStep(step), message.c_str());
}

}  // namespace

ZRVDownload::ZRVDownload(GatesMaker make_gates) : make_gates_(std::move(make_gates)) {
  request_params_.Add("Protocol", "2.0");
  request_params_.Add("Persistent", "false");
}

void ZRVDownload::AddRequestParam(const std::string& key, const std::string& value) {
  request_params_.Add(key, value);
}

std::shared_ptr<kzo::Object> ZRVDownload::AddRequestObject() {
  auto object = std::make_shared<kzo::Object>();
  request_objects_.push_back(object);
  return object;
}

void ZRVDownload::BuildRequestPackage(kzo::Package& package) const {
  auto command = package.AddObject();
  command->SetType("KZOC");
  command->SetDescription(kzo::Object::Describe("KZOC"));
  const std::string text = request_params_.Text();
  command->SetData(text);
  VLKC_LOG(VLKC_LOG_INFO, "Request params:\n%s", text.c_str());
  for (const auto& object : request_objects_) package.AddObject(object);
}

void ZRVDownload::Download(const std::string& host, const std::string& port,
                           std::error_code& ec) {
  ec.clear();
  asked_to_wait_.reset();
  bytes_received_ = 0;
  // Nothing of an earlier server's answer may reach the components.
  response_params_ = kzo::Params();
  response_objects_.clear();
  spool_.reset();
  // The one place where the exchange's exceptions end (memory exhausted, a library call that
  // has no error_code form): the failure is the step's under way, logged with its own line.
  Step step = Step::kConnect;
  const std::error_code thrown = error::Guard(
      [&] { ExchangeUnguarded(host, port, step, ec); },
      [&step](const std::error_code& code, const char* what) {
        // Only the internal error needs the exception's own text to say what happened.
        if (code == error::Code::internal_error && what != nullptr) {
          LogFailure(step, code.message() + ": " + what);
        } else {
          LogFailure(step, code.message());
        }
      });
  if (thrown) ec = thrown;
  if (ec) {
    response_params_ = kzo::Params();
    response_objects_.clear();
    spool_.reset();
  }
}

// Longer than the rest, and kept whole: the steps share the transport, the signed response, the
// request, the spool and the reader, whose lives nest within one attempt, and `step` must name
// the step under way whichever of them throws. Read top to bottom, it is the exchange's order.
void ZRVDownload::ExchangeUnguarded(const std::string& host, const std::string& port, Step& step,
                                    std::error_code& ec) {
  // A host left empty would resolve to this machine, where any local user could answer a
  // root process: that server fails at once.
  if (host.empty()) {
    VLKC_LOG(VLKC_LOG_INFO, "Trying server: %s:%s", host.c_str(), port.c_str());
    ec = std::make_error_code(std::errc::invalid_argument);
    LogFailure(step, ec.message());
    return;
  }

  std::unique_ptr<Downloader> transport;
  if (network_.use_tls) {
    auto tls = std::make_unique<TLSDownloader>();
    tls->UseOCSP(network_.use_ocsp);
    transport = std::move(tls);
  } else {
    transport = std::make_unique<LegacyDownloader>();
  }
  VLKC_LOG(VLKC_LOG_INFO, "Trying server: %s:%s", endpoint::HostText(host).c_str(),
           port.c_str());
  transport->SetProxy(proxy_);
  // The attempt's time runs from here; each step before the read has its own limit as well.
  ReadLimits limits = transport->Limits();
  limits.budget = max_time_;
  limits.attempt_start = ReadWatch::Clock::now();
  transport->SetReadLimits(limits);

  transport->Connect(host, port, ec);
  if (ec) {
    LogFailure(step, ec.message());
    return;
  }

  step = Step::kPack;
  // Each server tried gets a nonce of its own, so that no answer serves another request.
  const std::unique_ptr<ResponseGates> gates = make_gates_();
  gates->Start(installed_root_, trust_state_, ec);
  if (ec) {
    LogFailure(step, ec.message());
    return;
  }
  request_params_.Add("Nonce", gates->NonceText());
  // So that a server may send only the roots this client lacks.
  request_params_.Add("RootVersion", std::to_string(gates->RootVersion()));
  std::string request;
  {
    kzo::Package package;
    BuildRequestPackage(package);
    package.Pack(request, ec);
  }
  // Each attempt unpacks into a spool of its own: nothing of an earlier server's answer mixes
  // with this one's, and a failed attempt's spool goes before the next server is tried.
  auto spool = std::make_unique<Spool>();
  if (!ec) spool->Create(component::WorkDirRoot(), ec);
  if (ec) {
    LogFailure(step, ec.message());
    return;
  }

  step = Step::kWrite;
  transport->Write(request.data(), request.size(), ec);
  if (ec) {
    LogFailure(step, ec.message());
    return;
  }
  std::string().swap(request);

  step = Step::kRead;
  gates->SetObjectPlaces({component::WorkDirRoot()});
  kzo::PackageReader reader(*spool, gates.get(), gates.get(), kzo::ObjectFormat::kMaxDataSize,
                            Spool::kMaxPlainSize);
  ReaderSink sink(reader);
  transport->Read(sink, ec);
  bytes_received_ = reader.BytesTaken();
  if (ec == error::Code::asked_to_wait) asked_to_wait_ = transport->AskedToWait();
  if (ec) {
    // What the package said of its objects is not written: the read's failure is the news.
    reader.Abandon();
    LogFailure(step, ec.message());
    return;
  }
  step = Step::kParse;
  TakeResponse(reader, *gates, *spool, ec);
  if (!ec) spool_ = std::move(spool);
}

void ZRVDownload::TakeResponse(kzo::PackageReader& reader, ResponseGates& gates,
                               const Spool& spool, std::error_code& ec) {
  ec.clear();
  reader.Finish(ec);
  if (ec) return;
  gates.JudgeUnpacked(reader.Objects(), ec);
  if (ec) return;
  KeepResponse(reader.Objects(), spool.Params(), gates, ec);
  if (ec) return;
  // What passed is kept for later runs; a state that cannot be written costs only that.
  std::error_code keep_ec;
  gates.Keep(keep_ec);
}

// A response carries one parameter object; were there more, each would replace the one before,
// so only the last is read: reading them all would cost a parse and lines of its own for each.
// The spool holds that one's text alone (`params`, null when the last failed to unpack), having
// let go of each earlier one's as the next began; the package's parameter objects are counted.
void ZRVDownload::KeepResponse(const std::vector<std::shared_ptr<kzo::Object>>& objects,
                               const kzo::Object* params, const ResponseGates& gates,
                               std::error_code& ec) {
  ec.clear();
  unsigned carried = 0;
  for (const auto& object : objects) {
    if (object->Type() == "KZOR") {
      ++carried;
    } else {
      response_objects_.push_back(object);
    }
  }
  const unsigned ignored = params != nullptr && carried > 0 ? carried - 1 : carried;
  if (ignored > 0) {
    VLKC_LOG(VLKC_LOG_WARNING, "Ignored response parameter objects before the last: %u",
             ignored);
  }
  if (params == nullptr) return;
  gates.JudgeParameters(*params, ec);
  if (ec) return;
  response_params_.Parse(params->Data(), ec);
}

ZRVDownload::Objects ZRVDownload::ResponseObjects(const std::string& id) const {
  Objects matching;
  for (const auto& object : response_objects_) {
    if (object->ID() == id) matching.push_back(object);
  }
  return matching;
}

}  // namespace update
