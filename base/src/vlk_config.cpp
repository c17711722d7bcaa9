/*
 * Builds requests for the configuration service and carries each one over a fresh nanomsg
 * request/reply socket. vlk_make_request_msg lays out a 12-byte header followed by two payload
 * parts in one calloc'ed block. The get, set and modified-time calls each build one and hand it to
 * Exchange, which opens an IpcSocket, sends, receives one reply into a library-allocated buffer
 * and closes the socket on return. Both buffers sit in CPtr wrappers (free and nn_freemsg), so
 * every early return releases them. Each caller reads the reply its own way: get copies it, set
 * checks one byte, and modified-time reads a length-prefixed payload.
 */
#include "vlk_config.h"

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "c_ptr.h"
#include "nn_open.h"

// Keeps the struct's size equal to the wire header length, which vlk_make_request_msg adds to the
// part lengths when sizing the block, so that data starts exactly at byte 12.
static_assert(sizeof(vlk_request_msg) == VLK_REQUEST_HEADER_SIZE, "request header is 12 bytes");

namespace {

// vlk_set_config reports success only when byte 1 of the reply holds this value.
constexpr unsigned char kSetConfirmed = 24;
// vlk_config_modified_time accepts a reply only when byte 1 holds this value.
constexpr unsigned char kTimestampReply = 1;
// Caps the payload at the size of the uint64_t it is copied into.
constexpr uint32_t kMaxTimestampBytes = 8;

using RequestPtr = base::CPtr<vlk_request_msg, std::free>;
using NnMsgPtr = base::CPtr<void, nn_freemsg>;

// One request/reply socket, connected to the service; shut down and closed on destruction.
class IpcSocket {
 public:
  // Each handle is released only if Open got that far; a failed Open leaves -1 in the members it
  // did not reach.
  ~IpcSocket() {
    if (endpoint_ >= 0) nn_shutdown(sock_, endpoint_);
    if (sock_ >= 0) nn_close(sock_);
  }

  // Any failure returns false and leaves what was already made in the members, so the destructor
  // cleans it up.
  bool Open() {
    sock_ = base::nn_open_socket(AF_SP, NN_REQ);
    if (sock_ < 0) {
      std::fprintf(stderr, "Error creating client socket: %s\n", nn_strerror(nn_errno()));
      return false;
    }
    // The same limit applies to sending and receiving, so a stalled service makes the call fail
    // after VLK_CONFIG_IPC_TIMEOUT_MS instead of blocking.
    int timeout = VLK_CONFIG_IPC_TIMEOUT_MS;
    if (nn_setsockopt(sock_, NN_SOL_SOCKET, NN_SNDTIMEO, &timeout, sizeof(timeout)) < 0) {
      std::fprintf(stderr, "Error setting send timeout.\n");
      return false;
    }
    if (nn_setsockopt(sock_, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout)) < 0) {
      std::fprintf(stderr, "Error setting receive timeout.\n");
      return false;
    }
    endpoint_ = nn_connect(sock_, VLK_CONFIG_IPC_ENDPOINT);
    if (endpoint_ < 0) {
      std::fprintf(stderr, "Error connecting to confighandler server: %s\n",
                   nn_strerror(nn_errno()));
      return false;
    }
    return true;
  }

  // Sends the request and receives one reply into *reply (owned by the library's allocator).
  int Exchange(const void* request, size_t size, NnMsgPtr* reply) {
    if (nn_send(sock_, request, size, 0) < 0) {
      std::fprintf(stderr, "Error sending client message: %s\n", nn_strerror(nn_errno()));
      return -1;
    }
    void* buf = nullptr;
    // NN_MSG makes the library allocate a buffer of the reply's size; that is why buf is passed by
    // address and later freed through nn_freemsg.
    int n = nn_recv(sock_, &buf, NN_MSG, 0);
    if (n < 0) {
      std::fprintf(stderr, "Error receiving message from confighandler: %s\n",
                   nn_strerror(nn_errno()));
      return -1;
    }
    // *reply changes only on success.
    reply->reset(buf);
    return n;
  }

 private:
  int sock_ = -1;
  int endpoint_ = -1;
};

// One exchange of a built request; returns the reply's length, or -1.
int Exchange(const RequestPtr& request, int size, NnMsgPtr* reply) {
  // The socket closes when this function returns, but the reply buffer lives on in *reply.
  IpcSocket socket;
  if (!socket.Open()) return -1;
  return socket.Exchange(request.get(), static_cast<size_t>(size), reply);
}

}  // namespace

int vlk_make_request_msg(vlk_request_msg** out, int kind, int code, const void* part1,
                         unsigned len1, const void* part2, unsigned len2) {
  if (out == nullptr) return -1;
  *out = nullptr;
  // A zero length is allowed with a null pointer; a non-zero length is not.
  if ((part1 == nullptr && len1 != 0) || (part2 == nullptr && len2 != 0)) return -1;
  // The size is returned as an int: refuse what would not fit rather than wrap.
  unsigned long long total = VLK_REQUEST_HEADER_SIZE + static_cast<unsigned long long>(len1) + len2;
  // For example, len1 = INT_MAX - 5 gives a total above INT_MAX and returns -1.
  if (total > static_cast<unsigned long long>(INT_MAX)) return -1;
  // calloc zeroes the pad bytes, so every byte sent is defined.
  auto* msg = static_cast<vlk_request_msg*>(std::calloc(1, static_cast<size_t>(total)));
  if (msg == nullptr) return -1;
  msg->kind = static_cast<uint8_t>(kind);
  msg->code = static_cast<uint8_t>(code);
  msg->len1 = len1;
  msg->len2 = len2;
  if (len1 != 0) std::memcpy(msg->data, part1, len1);
  // Part 2 is placed directly after part 1, at offset len1 within data.
  if (len2 != 0) std::memcpy(msg->data + len1, part2, len2);
  *out = msg;
  return static_cast<int>(total);
}

int vlk_get_config(char** out, int code) {
  // *out is set to null up front, so the caller sees null on every failure path.
  if (out != nullptr) *out = nullptr;
  vlk_request_msg* raw = nullptr;
  int size = vlk_make_request_msg(&raw, VLK_REQUEST_GET, code, nullptr, 0, nullptr, 0);
  // The pointer is wrapped before the size check, so whatever was allocated is freed on every
  // path.
  RequestPtr request(raw);
  if (size < 0) return -1;
  NnMsgPtr reply;
  int n = Exchange(request, size, &reply);
  if (n < 0) return -1;
  if (out != nullptr) {
    // One extra zero byte so that an empty reply still yields a buffer.
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (copy != nullptr) {
      if (n > 0) std::memcpy(copy, reply.get(), static_cast<size_t>(n));
      copy[n] = '\0';
    }
    *out = copy;
  }
  return n;
}

int vlk_set_config(const void* part1, int len1, const void* part2, unsigned len2, int code) {
  // A negative len1 is refused before the cast, where -1 would become a huge unsigned length.
  if (len1 < 0) return -1;
  vlk_request_msg* raw = nullptr;
  int size = vlk_make_request_msg(&raw, VLK_REQUEST_SET, code, part1, static_cast<unsigned>(len1),
                                  part2, len2);
  RequestPtr request(raw);
  if (size < 0) return -1;
  NnMsgPtr reply;
  int n = Exchange(request, size, &reply);
  // Byte 1 is read below, so the reply needs at least two bytes; an exchange failure (-1) also
  // ends here.
  if (n < 2) return -1;
  return static_cast<const unsigned char*>(reply.get())[1] == kSetConfirmed ? 0 : -1;
}

int vlk_config_modified_time(int code, uint64_t* out) {
  if (out == nullptr) return -1;
  vlk_request_msg* raw = nullptr;
  int size = vlk_make_request_msg(&raw, VLK_REQUEST_GET, code, nullptr, 0, nullptr, 0);
  RequestPtr request(raw);
  if (size < 0) {
    std::fprintf(stderr, "Packet length is less than 0.\n");
    return -1;
  }
  NnMsgPtr reply;
  int n = Exchange(request, size, &reply);
  if (n < 0) {
    std::fprintf(stderr, "Error sending request.\n");
    return -1;
  }
  // The reply carries a header and a payload of at most eight bytes; every length is checked
  // against what actually arrived before anything is copied.
  const auto* bytes = static_cast<const unsigned char*>(reply.get());
  // With at least 12 bytes received, byte 1 and bytes 4 to 7 lie inside the reply.
  if (n < VLK_REQUEST_HEADER_SIZE || bytes[1] != kTimestampReply) {
    std::fprintf(stderr, "Received reply is not a timestamp message.\n");
    return -1;
  }
  uint32_t payload = 0;
  // The 4-byte length at offset 4 is read with memcpy because the buffer need not be aligned; it
  // is in machine byte order, as requests are.
  std::memcpy(&payload, bytes + 4, sizeof(payload));
  // Both limits must hold: at most 8 bytes fit *out, and the payload must lie within what was
  // received. For example, n = 16 with payload 8 fails, since only 4 bytes follow the header.
  if (payload > kMaxTimestampBytes ||
      payload > static_cast<uint32_t>(n - VLK_REQUEST_HEADER_SIZE)) {
    std::fprintf(stderr, "Received reply is not a timestamp message.\n");
    return -1;
  }
  *out = 0;
  // Because *out was zeroed first, a payload shorter than eight bytes fills only its leading bytes
  // and the rest stay zero.
  std::memcpy(out, bytes + VLK_REQUEST_HEADER_SIZE, payload);
  return 0;
}
