#include "page_populator.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace update::internal {

PagePopulator::~PagePopulator() { Stop(); }

void PagePopulator::Start(char* room, std::size_t size) {
  Stop();
  if (size < kMinimumRoom) return;
  room_ = room;
  size_ = size;
  next_report_ = kStep;
  arrived_ = 0;
  stop_ = false;
  // Signals stay with the threads that handle them.
  sigset_t all, previous;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) return;
  running_ = pthread_create(&thread_, nullptr, &PagePopulator::Main, this) == 0;
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void PagePopulator::Arrived(std::size_t filled) {
  if (!running_ || filled < next_report_) return;
  next_report_ = filled - filled % kStep + kStep;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_ = filled;
  }
  wake_.notify_one();
}

void PagePopulator::Stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  (void)pthread_join(thread_, nullptr);
  running_ = false;
}

void* PagePopulator::Main(void* self) {
  static_cast<PagePopulator*>(self)->Run();
  return nullptr;
}

void PagePopulator::Run() {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(room_);
  const std::uintptr_t end = (first + size_ + page - 1) & ~(page - 1);
  std::uintptr_t done = first & ~(page - 1);
  while (done < end) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || done < first + arrived_ + kAhead; });
      if (stop_) return;
    }
    // Up to the next boundary of the large-page grid, so that a call maps whole large pages.
    const std::uintptr_t to = std::min((done + kStep) & ~(kStep - 1), end);
    // A kernel without this advice refuses it; the receiver then faults its pages in itself.
    if (madvise(reinterpret_cast<void*>(done), to - done, MADV_POPULATE_WRITE) != 0) return;
    done = to;
  }
}

}  // namespace update::internal
