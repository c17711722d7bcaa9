// Download of the newest sandbox signature from the configured sandbox appliance over the
// appliance-transfer protocol, installed through the sandbox signature component.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "wdxr_client.h"

namespace update::sandbox {

struct DownloadInfo {
  wdxr_conn_params params;
  std::string hostname;
  std::string login_user;
  std::string address;  // the sandbox appliance; empty when none is configured or enabled
};

// Carried at the start of the DATA option of the request and of the first answer.
struct FileHeader {
  uint8_t kind;  // 0 sandbox signature
  uint8_t reserved[3];
  uint32_t major;  // little-endian on the wire
  uint32_t minor;  // little-endian on the wire
  uint8_t reserved2[28];
};
static_assert(sizeof(FileHeader) == 40, "the sandbox file header is 40 bytes");

// Most bytes of a signature file the download holds in memory.
constexpr size_t kMaxSignatureBytes = 256u << 20;

// No update run calls it: the sandbox signature (component::SandboxSignature) comes only this
// way, from the appliance, apart from any run; tests/update/sandbox drives it.
std::error_code DownloadSignature();

}  // namespace update::sandbox
