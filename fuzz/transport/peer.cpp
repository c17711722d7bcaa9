#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "header_rule.h"

namespace fuzz {

std::vector<std::string_view> HttpReplies(std::string_view data) {
  std::vector<std::string_view> replies;
  while (!data.empty()) {
    const std::size_t end = header_rule::End(data);
    std::size_t size = data.size();
    if (end != std::string_view::npos) {
      // The value of the first Content-Length field: at most nine digits.
      for (const header_rule::Field& field : header_rule::Fields(data)) {
        if (!header_rule::SameNoCase(field.name, "Content-Length")) continue;
        const std::string& value = field.value;
        if (value.empty() || value.size() > 9 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
          break;
        }
        size = std::min(data.size(), end + std::stoul(value));
        break;
      }
    }
    replies.push_back(data.substr(0, size));
    data.remove_prefix(size);
  }
  return replies;
}

namespace {

class Server {
 public:
  static Server& Get() {
    // Never destroyed: its thread serves until the process ends.
    static Server* server = new Server;
    return *server;
  }

  std::string port() const { return port_; }

  void Start(const std::uint8_t* data, std::size_t size, fuzz::Play play) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = data;
    size_ = size;
    play_ = play;
    busy_ = true;
    changed_.notify_all();
  }

  // The client's handshake has ended: no further connection comes, and an accept that waits
  // for one stops.
  void Ended() {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
  }

  std::string Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  Server()
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        port_(std::to_string(acceptor_.local_endpoint().port())),
        wake_{Pipe()},
        thread_([this] { Serve(); }) {}

  // A pipe whose read end does not block: Ended writes to it, Accept waits on it too.
  struct Ends {
    int fds[2] = {-1, -1};
    int operator[](int i) const { return fds[i]; }
  };
  static Ends Pipe() {
    Ends ends;
    if (pipe2(ends.fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    return ends;
  }

  // Takes what an earlier input's end left in the pipe.
  void Drain() {
    char buffer[64];
    while (read(wake_[0], buffer, sizeof buffer) > 0) {
    }
  }

  void Serve() {
    for (;;) {
      std::string_view data;
      fuzz::Play play = fuzz::Play::kWhole;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return busy_; });
        data = {reinterpret_cast<const char*>(data_), size_};
        play = play_;
      }
      Drain();
      std::string sent;
      if (play == fuzz::Play::kWhole) {
        PlayReplies({data}, false, sent);
      } else {
        PlayReplies(HttpReplies(data), true, sent);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      sent_ = std::move(sent);
      busy_ = false;
      changed_.notify_all();
    }
  }

  // The next connection, or false when none comes: a client that never connects, or whose
  // handshake has ended, would leave the accept waiting for ever.
  bool Accept(asio::ip::tcp::socket& socket) {
    pollfd ready[2] = {{acceptor_.native_handle(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(ready, 2, 5000) < 1 || (ready[0].revents & POLLIN) == 0) return false;
    std::error_code ec;
    acceptor_.accept(socket, ec);
    return !ec;
  }

  // Reads from the client into `sent` until a request has ended (its empty line): false when
  // the connection ends first.
  static bool ReadRequest(asio::ip::tcp::socket& socket, std::string& sent) {
    const std::size_t from = sent.size();
    char buffer[4096];
    for (;;) {
      const std::size_t seen = sent.find("\r\n\r\n", from);
      if (seen != std::string::npos) return true;
      std::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) return false;
      sent.append(buffer, std::min(n, Peer::kMaxSent - sent.size()));
      if (sent.size() == Peer::kMaxSent) return false;
    }
  }

  // Ends the sending side and reads into `sent` until the client closes: closing with the
  // client's bytes unread would reset the connection under the client.
  static void Finish(asio::ip::tcp::socket& socket, std::string& sent) {
    std::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    char sink[4096];
    while (!ec) {
      const std::size_t n = socket.read_some(asio::buffer(sink), ec);
      sent.append(sink, std::min(n, Peer::kMaxSent - sent.size()));
    }
    socket.close(ec);
  }

  // Sends each reply in turn, each after the client's next request (the first at once unless
  // `answers`), then finishes the connection. A client that connects again once every reply is
  // sent finds the connection ended at once, until its handshake ends.
  void PlayReplies(const std::vector<std::string_view>& replies, bool answers, std::string& sent) {
    asio::ip::tcp::socket socket(io_);
    if (!Accept(socket)) return;
    std::error_code ec;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (i > 0 || answers) {
        while (!ReadRequest(socket, sent)) {
          // The client closed: the next request comes on a new connection, if at all.
          socket.close(ec);
          if (!Accept(socket)) return;
        }
      }
      asio::write(socket, asio::buffer(replies[i].data(), replies[i].size()), ec);
    }
    do {
      Finish(socket, sent);
    } while (Accept(socket));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  fuzz::Play play_ = fuzz::Play::kWhole;
  std::string sent_;
  bool busy_ = false;
  Ends wake_;
  std::thread thread_;
};

}  // namespace

Peer::Peer(const std::uint8_t* data, std::size_t size, Play play) {
  Server::Get().Start(data, size, play);
}

Peer::~Peer() {
  Server::Get().Ended();
  Server::Get().Wait();
}

std::string Peer::port() const { return Server::Get().port(); }

std::string Peer::Sent() { return Server::Get().Sent(); }

}  // namespace fuzz
