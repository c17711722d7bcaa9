#include "peer.h"

#include <poll.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace fuzz {

namespace {

class Server {
 public:
  static Server& Get() {
    // Never destroyed: its thread serves until the process ends.
    static Server* server = new Server;
    return *server;
  }

  std::string port() const { return port_; }

  void Start(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = data;
    size_ = size;
    busy_ = true;
    changed_.notify_all();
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
        thread_([this] { Serve(); }) {}

  void Serve() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      std::size_t size = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return busy_; });
        data = data_;
        size = size_;
      }
      std::string sent;
      PlayOne(data, size, sent);
      std::lock_guard<std::mutex> lock(mutex_);
      sent_ = std::move(sent);
      busy_ = false;
      changed_.notify_all();
    }
  }

  void PlayOne(const std::uint8_t* data, std::size_t size, std::string& sent) {
    // A client that never connects would leave the accept waiting for ever.
    pollfd ready{acceptor_.native_handle(), POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return;
    asio::ip::tcp::socket socket(io_);
    std::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) return;
    asio::write(socket, asio::buffer(data, size), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Closing with the client's bytes unread would reset the connection under the client.
    char sink[4096];
    while (!ec) {
      const std::size_t n = socket.read_some(asio::buffer(sink), ec);
      sent.append(sink, std::min(n, Peer::kMaxSent - sent.size()));
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::string sent_;
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace

Peer::Peer(const std::uint8_t* data, std::size_t size) { Server::Get().Start(data, size); }

Peer::~Peer() { Server::Get().Wait(); }

std::string Peer::port() const { return Server::Get().port(); }

std::string Peer::Sent() { return Server::Get().Sent(); }

}  // namespace fuzz
