#include "zrv.h"

#include <algorithm>
#include <utility>

#include "endpoint.h"
#include "error.h"
#include "exception_code.h"
#include "kzo/error.h"
#include "legacy_downloader.h"
#include "tls_downloader.h"
#include "trust/error.h"
#include "vlkc_log.h"

namespace update {

namespace {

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

ZRVDownload::ZRVDownload() {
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
  // The one place where the exchange's exceptions end (memory exhausted, a library call that
  // has no error_code form): the failure is the step's under way, logged with its own line.
  Step step = Step::kConnect;
  const std::error_code thrown = error::Guard(
      [&] { DownloadUnguarded(host, port, step, ec); },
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
  }
}

void ZRVDownload::DownloadUnguarded(const std::string& host, const std::string& port, Step& step,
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
  SignedResponse signed_response;
  signed_response.Start(installed_root_, trust_state_, ec);
  if (ec) {
    LogFailure(step, ec.message());
    return;
  }
  request_params_.Add("Nonce", signed_response.NonceText());
  std::string request;
  {
    kzo::Package package;
    BuildRequestPackage(package);
    package.Pack(request, ec);
  }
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
  std::string response;
  transport->SetPackageGate(&signed_response);
  transport->Read(response, ec);
  bytes_received_ = response.size();
  if (ec == error::Code::asked_to_wait) asked_to_wait_ = transport->AskedToWait();
  if (ec) {
    LogFailure(step, ec.message());
    return;
  }
  step = Step::kParse;
  ParseResponsePackage(std::move(response), signed_response, ec);
}

void ZRVDownload::ParseResponsePackage(std::string&& bytes, SignedResponse& signed_response,
                                       std::error_code& ec) {
  ec.clear();
  if (!signed_response.HeadJudged()) {
    std::error_code length_ec;
    const uint32_t total = kzo::Package::BodyLength(bytes.data(), bytes.size(), length_ec);
    const size_t have = std::min<size_t>(bytes.size(), kPackageHeaderSize + size_t{total});
    if (!length_ec) {
      const size_t head = signed_response.HeadLength(
          bytes.data(), std::min(have, kPackageHeaderSize + kzo::Object::kHeaderSize), ec);
      if (!ec && head > have) ec = trust::error::Code::bad_envelope;
      if (!ec) signed_response.JudgeHead(bytes.data(), head, ec);
      if (ec) return;
    }
  }
  kzo::Package package;
  package.SetGate(&signed_response);
  package.Unpack(std::move(bytes), ec);
  if (ec) return;
  signed_response.CheckObjects(package.Objects(), ec);
  if (ec) return;
  KeepResponse(package, ec);
  if (ec) return;
  // What passed is kept for later runs; a state that cannot be written costs only that.
  std::error_code keep_ec;
  signed_response.Keep(keep_ec);
}

// A response carries one parameter object; were there more, each would replace the one before,
// so only the last is read: reading them all would cost a parse and lines of its own for each.
void ZRVDownload::KeepResponse(const kzo::Package& package, std::error_code& ec) {
  ec.clear();
  const kzo::Object* params = nullptr;
  unsigned ignored = 0;
  for (const auto& object : package.Objects()) {
    if (object->Type() == "KZOR") {
      if (params != nullptr) ++ignored;
      params = object.get();
    } else {
      response_objects_.push_back(object);
    }
  }
  if (ignored > 0) {
    VLKC_LOG(VLKC_LOG_WARNING, "Ignored response parameter objects before the last: %u",
             ignored);
  }
  if (params != nullptr) response_params_.Parse(params->Data(), ec);
}

ZRVDownload::Objects ZRVDownload::ResponseObjects(const std::string& id) const {
  Objects matching;
  for (const auto& object : response_objects_) {
    if (object->ID() == id) matching.push_back(object);
  }
  return matching;
}

}  // namespace update
