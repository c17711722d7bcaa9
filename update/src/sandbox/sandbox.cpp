/*
 * Fetches the sandbox signature from the configured appliance and installs it. DownloadSignature
 * gathers connection parameters from the device attributes and the configuration, resolves the
 * appliance address, and calls Download for each IPv4 address in turn until one succeeds or
 * reports no update. Download connects and sends one request with the client identity and the
 * installed version in a FileHeader. It then reads an ACK and a DATA option holding the file
 * header and the first bytes, plus further chunk packets while the chunk flag says more. The bytes
 * gather in a size-bounded FileBuffer and are staged and installed after the connection is closed.
 */
#include "sandbox/sandbox.h"

#include <string.h>

#include <asio.hpp>
#include <memory>
#include <new>

#include "attributes.h"
#include "c_ptr.h"
#include "component/sandbox.h"
#include "component/stage.h"
#include "config_util.h"
#include "reserve.h"
#include "sandbox/error.h"
#include "system_util.h"
#include "vlk_config.h"
#include "vlkc_log.h"
#include "vlkconfig.pb.h"
#include "wdxr.h"

namespace update::sandbox {

namespace {

using error::make_error_code;

constexpr char kClientVersion[] = "7.2.6.0872";
constexpr uint16_t kAppliancePort = 514;
constexpr int kConnectTimeoutSeconds = 30;
constexpr unsigned kAnswerTimeoutMs = 30000;
constexpr int kPacketTypeSignature = 36;
enum OptionCode { kOptSerial = 62, kOptMachineId = 63, kOptRegistered = 69, kOptClientVersion = 70 };

// Copies `text` into a NUL-padded field, at most `size` bytes (the field may end unterminated).
template <size_t N>
void CopyField(char (&field)[N], const std::string& text, size_t size) {
  // The whole field is zeroed first, so a short text leaves NUL padding: "ab" in a 64-byte field
  // leaves bytes 2 to 63 zero, while a 64-byte text fills it with no NUL.
  memset(field, 0, N);
  memcpy(field, text.data(), std::min({text.size(), size, N}));
}

// A field's text: up to its first NUL or its end.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen is bounded by N, so a full, unterminated field yields all N bytes and is never read
  // past its end.
  return std::string(field, strnlen(field, N));
}

uint32_t ReadLe32(const uint8_t* p) {
  // The least significant byte comes first: bytes 01 02 00 00 give 0x0201, which is 513.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool GatherInfo(DownloadInfo* info) {
  Attributes attributes;
  // A failed attribute refresh gives false, which DownloadSignature turns into the generic error.
  if (!attributes.Update()) return false;
  const Attributes::Config& config = attributes.GetConfig();
  info->params.port = kAppliancePort;
  info->params.timeout = kConnectTimeoutSeconds;
  info->params.tls = 1;
  CopyField(info->params.registered_device, config.registered_device, 64);
  CopyField(info->params.serial_number, config.serial_number, 64);
  CopyField(info->params.client_version, kClientVersion, 64);
  // The machine id is cut to at most 33 bytes; the rest of the field stays zero.
  CopyField(info->params.machine_id, config.uid2, 33);
  info->login_user = base::util::get_login_user();
  info->hostname = base::util::get_hostname();

  velkarin_configuration_t whole;
  if (!vlkconfig::ConfigUtil::get_config<velkarin_configuration_t, CONFIG_CODE_ALL>(&whole)) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to retrieve sandbox config");
    return false;
  }
  const auto& sandboxing = whole.sandboxing();
  // With sandboxing disabled the address stays empty, which DownloadSignature reports as
  // not_configured.
  if (sandboxing.enabled()) info->address = sandboxing.address();
  return true;
}

// The received file, bounded in size.
class FileBuffer {
 public:
  bool Append(const uint8_t* data, size_t n) {
    // This is written as a subtraction so that size plus n cannot overflow. Only Append grows
    // bytes_, so its size never exceeds kMaxSignatureBytes and the subtraction never wraps: with
    // 10 bytes of room left, an n of 11 is refused.
    if (n > kMaxSignatureBytes - bytes_.size()) return false;
    // A failed reservation refuses the append, so running out of memory ends the download as
    // io_failed.
    if (!TryReserve(bytes_, bytes_.size() + n)) return false;
    bytes_.append(reinterpret_cast<const char*>(data), n);
    return true;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Closes the context on every way out of an attempt.
void CloseContext(wdxr_ctx* ctx) {
  // Used as the deleter of Download's context owner.
  wdxr_close_client(ctx);
  delete ctx;
}

std::error_code ProcessAck(wdxr_ctx* ctx) {
  // The first option of the packet in ctx->buf must be an ACK with at least two data bytes.
  wdxr_opt* opt = wdxr_get_next_opt(ctx->buf, nullptr);
  if (opt == nullptr || opt->code != WDXR_OPT_ACK || wdxr_opt_data_len(opt) < 2) {
    VLKC_LOG(VLKC_LOG_ERROR, "Bad response received from QPX, expected ACK code");
    return make_error_code(error::Code::invalid_response);
  }
  const uint8_t* d = wdxr_opt_data(opt);
  // The number is big-endian: data bytes 0x00 0x07 give 7, which maps to no_update.
  int number = d[0] << 8 | d[1];
  switch (number) {
    case 0: return {};
    case 7:
      VLKC_LOG(VLKC_LOG_ERROR, "No new signature version found on QPX");
      return make_error_code(error::Code::no_update);
    case 20:
      VLKC_LOG(VLKC_LOG_ERROR, "Not authorized to download from QPX");
      return make_error_code(error::Code::not_authorized);
    default:
      VLKC_LOG(VLKC_LOG_ERROR, "Bad acknum received from QPX: %d", number);
      return make_error_code(error::Code::generic);
  }
}

// The DATA option that follows the ACK, or null (logged) when there is none.
wdxr_opt* DataAfterAck(wdxr_ctx* ctx) {
  wdxr_opt* ack = wdxr_get_next_opt(ctx->buf, nullptr);
  // The DATA option must come right after the ACK in the same packet; without an ACK there is no
  // DATA either.
  wdxr_opt* data = ack != nullptr ? wdxr_get_next_opt(ctx->buf, ack) : nullptr;
  if (data == nullptr || data->code != WDXR_OPT_DATA) {
    VLKC_LOG(VLKC_LOG_ERROR, "Bad response received from QPX, expected DATA code");
    return nullptr;
  }
  return data;
}

std::error_code ProcessFileHeader(wdxr_ctx* ctx, FileBuffer* file) {
  wdxr_opt* data = DataAfterAck(ctx);
  if (data == nullptr) return make_error_code(error::Code::invalid_response);
  uint32_t n = wdxr_opt_data_len(data);
  const uint8_t* p = wdxr_opt_data(data);
  // A DATA option too short for the header is no signature either.
  if (n < sizeof(FileHeader) || p[0] != 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "Received response is not a sandbox signature");
    return make_error_code(error::Code::invalid_response);
  }
  // The version sits at offsets 4 and 8, as FileHeader's major and minor fields. The minor is
  // padded to five digits, so 3 and 42 log as "3.00042".
  VLKC_LOG(VLKC_LOG_INFO, "Sandbox signature version received: %u.%05u", ReadLe32(p + 4), ReadLe32(p + 8));
  // Only the bytes after the 40-byte header belong to the file; a DATA option of exactly 40 bytes
  // adds nothing and still succeeds.
  if (n > sizeof(FileHeader) && !file->Append(p + sizeof(FileHeader), n - sizeof(FileHeader))) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to write response data");
    return make_error_code(error::Code::io_failed);
  }
  return {};
}

std::error_code ProcessChunks(wdxr_ctx* ctx, FileBuffer* file) {
  for (;;) {
    // Each packet gets its own kAnswerTimeoutMs wait, so a long chain of chunks has no overall
    // time limit.
    if (wdxr_recv_packet(ctx, kAnswerTimeoutMs) != 0) {
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to receive WDXR response");
      return make_error_code(error::Code::bad_connection);
    }
    const auto* hdr = reinterpret_cast<const wdxr_hdr*>(ctx->buf);
    if (hdr->type != WDXR_PKT_RESPONSE) {
      VLKC_LOG(VLKC_LOG_ERROR, "Bad response type received");
      return make_error_code(error::Code::invalid_response);
    }
    // The loop ends after it appends the data of the first packet whose chunk flag is not
    // WDXR_CHUNK_MORE.
    int chunk = hdr->flags & WDXR_FLAG_CHUNK_MASK;
    if (std::error_code ec = ProcessAck(ctx)) {
      VLKC_LOG(VLKC_LOG_ERROR, "Bad ack received in response: %s", ec.message().c_str());
      return ec;
    }
    wdxr_opt* data = DataAfterAck(ctx);
    if (data == nullptr) return make_error_code(error::Code::invalid_response);
    uint32_t n = wdxr_opt_data_len(data);
    // An empty DATA option is accepted and adds nothing.
    if (n > 0 && !file->Append(wdxr_opt_data(data), n)) {
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to write response data");
      return make_error_code(error::Code::io_failed);
    }
    if (chunk != WDXR_CHUNK_MORE) return {};
  }
}

std::error_code Download(const DownloadInfo& info) {
  // The owner closes and frees the context on every early return; it is reset explicitly once the
  // file is complete.
  base::CPtr<wdxr_ctx, CloseContext> owner(new wdxr_ctx{});
  wdxr_ctx* ctx = owner.get();
  // Value-initialization left the socket at 0, which is a valid descriptor number; -1 marks that
  // no socket is open yet.
  ctx->sock = -1;
  if (wdxr_velkarin_connect(ctx, &info.params) != 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to connect to QPX");
    return make_error_code(error::Code::bad_connection);
  }
  component::ComponentVersion installed = component::SandboxSignature::Version(std::string());
  VLKC_LOG(VLKC_LOG_INFO, "Current sandbox signature version: %u.%05u", installed.major, installed.minor);
  // The zeroed header keeps kind 0 and zero reserved bytes; the installed version goes at offsets
  // 4 and 8, little-endian, in FileHeader's layout.
  uint8_t header[sizeof(FileHeader)] = {};
  PutLe32(header + 4, installed.major);
  PutLe32(header + 8, installed.minor);

  // Reading back from the params fields makes the request carry the same bounded values as the
  // connection, such as a machine id of at most 33 bytes.
  const std::string registered = FieldText(info.params.registered_device);
  const std::string serial = FieldText(info.params.serial_number);
  const std::string version = FieldText(info.params.client_version);
  const std::string machine = FieldText(info.params.machine_id);
  // Every piece is bounded (64-byte fields, host and user names) far below the packet size, so
  // the option calls cannot run out of room.
  (void)wdxr_start_packet(ctx, kPacketTypeSignature);
  // The registered device is sent only when set; the other fields are always sent, even when
  // empty.
  if (!registered.empty()) (void)wdxr_add_opt(ctx, kOptRegistered, registered.data(), uint32_t(registered.size()));
  (void)wdxr_add_opt(ctx, kOptClientVersion, version.data(), uint32_t(version.size()));
  (void)wdxr_add_opt(ctx, kOptSerial, serial.data(), uint32_t(serial.size()));
  (void)wdxr_add_opt(ctx, kOptMachineId, machine.data(), uint32_t(machine.size()));
  (void)wdxr_add_opt_string(ctx, WDXR_OPT_USERNAME, info.login_user.c_str());
  (void)wdxr_add_opt_string(ctx, WDXR_OPT_HOSTNAME, info.hostname.c_str());
  (void)wdxr_add_opt_data_from_mem(ctx, header, sizeof header);
  (void)wdxr_end_packet(ctx);

  if (wdxr_send_packet(ctx) != 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to send WDXR packet");
    return make_error_code(error::Code::bad_connection);
  }
  if (wdxr_recv_packet(ctx, kAnswerTimeoutMs) != 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to receive WDXR response");
    return make_error_code(error::Code::bad_connection);
  }
  // The first answer's ACK is checked before its DATA, so no_update returns here without a log
  // line of this function's own.
  if (std::error_code ec = ProcessAck(ctx)) return ec;
  FileBuffer file;
  if (std::error_code ec = ProcessFileHeader(ctx, &file)) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to process file header: %s", ec.message().c_str());
    return ec;
  }
  // This reads the chunk flag of the first answer, which is still in ctx->buf.
  if ((reinterpret_cast<const wdxr_hdr*>(ctx->buf)->flags & WDXR_FLAG_CHUNK_MASK) == WDXR_CHUNK_MORE) {
    if (std::error_code ec = ProcessChunks(ctx, &file)) {
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to process remaining chunks: %s", ec.message().c_str());
      return ec;
    }
  }
  owner.reset();  // the file is complete: the connection is done with

  std::error_code ec;
  // Staging must come before Install, which works on the staged file; both report failure through
  // ec.
  component::StageBytes<component::SandboxSignature>(file.bytes(), ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to write sandbox signature to file: %s", ec.message().c_str());
    return ec;
  }
  component::SandboxSignature signature;
  signature.Install(ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to install sandbox signature: %s", ec.message().c_str());
    return ec;
  }
  return {};
}

}  // namespace

std::error_code DownloadSignature() {
  DownloadInfo info{};
  if (!GatherInfo(&info)) return make_error_code(error::Code::generic);
  if (info.address.empty()) {
    VLKC_LOG(VLKC_LOG_INFO, "No QPX configured or sandbox updates are not enabled");
    return make_error_code(error::Code::not_configured);
  }
  VLKC_LOG(VLKC_LOG_INFO, "Sandbox server configured: %s", info.address.c_str());

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code rec;
  // The empty service name makes the resolver look up only the host; the port comes from
  // params.port.
  auto results = resolver.resolve(info.address, std::string(), asio::ip::resolver_base::flags(), rec);
  if (rec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to resolve sandbox address: %s", rec.message().c_str());
    return rec;
  }
  std::error_code result;
  for (const auto& entry : results) {
    asio::ip::address address = entry.endpoint().address();
    // params.addr holds one IPv4 address in network byte order (hence htonl), so other addresses
    // are skipped.
    if (!address.is_v4()) continue;
    info.params.addr = htonl(address.to_v4().to_uint());
    result = Download(info);
    // Success or no_update ends the loop. Any other error is logged and the next address is tried,
    // so the last address's error is the one returned.
    if (!result || result == make_error_code(error::Code::no_update)) break;
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to download sandbox signature: %s", result.message().c_str());
  }
  return result;
}

}  // namespace update::sandbox
