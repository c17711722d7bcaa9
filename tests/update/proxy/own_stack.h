// The memory of a thread's stack, given to the thread by the test and looked at once it ended:
// the C library neither wipes nor gives back a stack it was handed, so what the thread left there
// stays to be read.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace test {

class OwnStack {
 public:
  static constexpr std::size_t kSize = 1 << 20;
  OwnStack()
      : memory_(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~OwnStack() {
    if (memory_ != MAP_FAILED) munmap(memory_, kSize);
  }
  OwnStack(const OwnStack&) = delete;
  OwnStack& operator=(const OwnStack&) = delete;

  bool Ready() const { return memory_ != MAP_FAILED; }

  // Runs `job` on a thread of its own on this stack, and waits for it to end.
  template <typename Job>
  bool Run(Job& job) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool set = pthread_attr_setstack(&attr, memory_, kSize) == 0;
    pthread_t thread;
    const bool started =
        set && pthread_create(&thread, &attr,
                              [](void* arg) -> void* {
                                (*static_cast<Job*>(arg))();
                                return nullptr;
                              },
                              &job) == 0;
    pthread_attr_destroy(&attr);
    return started && pthread_join(thread, nullptr) == 0;
  }

  // How much of the stack, from its top, the thread wrote to (mapped zero, it stays zero below).
  std::size_t Used() const {
    const char* begin = static_cast<const char*>(memory_);
    std::size_t lowest = kSize;
    for (std::size_t i = kSize; i > 0; --i) {
      if (begin[i - 1] != 0) lowest = i - 1;
    }
    return kSize - lowest;
  }

  // How many of the pages of the stack's lowest `size` bytes are in memory: those the thread
  // wrote to. Asked before Used and Count, which read every page and so bring it in.
  std::size_t PagesInMemory(std::size_t size) const {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_memory(size / page);
    if (mincore(memory_, in_memory.size() * page, in_memory.data()) != 0) return size / page;
    std::size_t count = 0;
    for (const unsigned char flags : in_memory) count += flags & 1;
    return count;
  }

  // How many times `text` stands in the stack's memory.
  int Count(const std::string& text) const {
    const char* begin = static_cast<const char*>(memory_);
    const char* end = begin + kSize;
    int count = 0;
    for (const char* at = begin; at + text.size() <= end; ++at) {
      at = static_cast<const char*>(memchr(at, text[0], static_cast<std::size_t>(end - at)));
      if (at == nullptr || at + text.size() > end) break;
      if (std::memcmp(at, text.data(), text.size()) == 0) ++count;
    }
    return count;
  }

 private:
  void* memory_;
};

}  // namespace test
