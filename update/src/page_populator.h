// Page tables of a response's room filled in ahead of its bytes, on a thread of its own.
//
// Receiving into fresh memory stops the receiving thread at every new page while the kernel
// clears it, and that costs about as much as the copy of the bytes. A populator has the kernel
// do it beforehand (MADV_POPULATE_WRITE, which leaves the bytes as they are), never more than
// kAhead past what has arrived, so resident memory still follows what has arrived, not what a
// peer announced. Where the kernel or a thread cannot be had, pages fault in as before.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace update::internal {

class PagePopulator {
 public:
  // How far ahead of the arrived bytes pages are populated.
  static constexpr std::size_t kAhead = std::size_t{8} << 20;
  // How much is populated at a time, and how often the receiver reports.
  static constexpr std::size_t kStep = std::size_t{2} << 20;
  // A smaller room is received without a thread: starting one would cost more than it saves.
  static constexpr std::size_t kMinimumRoom = std::size_t{16} << 20;

  PagePopulator() = default;
  // Stops the thread; it touches nothing of the room after this.
  ~PagePopulator();
  PagePopulator(const PagePopulator&) = delete;
  PagePopulator& operator=(const PagePopulator&) = delete;

  // Populates [room, room + size) from its start as bytes arrive. Does nothing for a small room
  // or when the thread cannot be started.
  void Start(char* room, std::size_t size);
  // `filled` bytes from the start of the room hold what has arrived.
  void Arrived(std::size_t filled);

 private:
  static void* Main(void* self);
  void Run();
  void Stop();

  char* room_ = nullptr;
  std::size_t size_ = 0;
  std::size_t next_report_ = 0;  // the receiver's own: when Arrived next takes the lock
  pthread_t thread_{};
  bool running_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t arrived_ = 0;  // guarded by mutex_
  bool stop_ = false;        // guarded by mutex_
};

}  // namespace update::internal
