// The populator fills in page tables ahead of the arriving bytes, never further than its window
// ahead of them, never changes a byte, and is gone when it is stopped.
#include "page_populator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using update::internal::PagePopulator;

constexpr std::size_t kRoom = std::size_t{256} << 20;

// Anonymous memory nothing has touched yet, unmapped at the end.
class FreshRoom {
 public:
  FreshRoom() {
    void* p = mmap(nullptr, kRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~FreshRoom() {
    if (data_) munmap(data_, kRoom);
  }
  char* data() const { return data_; }

  // One past the last resident byte, in whole pages (0 when none is).
  std::size_t ResidentEnd() const {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(kRoom / page);
    if (mincore(data_, kRoom, resident.data()) != 0) return kRoom + 1;
    for (std::size_t i = resident.size(); i > 0; --i) {
      if (resident[i - 1] & 1) return i * page;
    }
    return 0;
  }

  // Waits up to five seconds for the resident part to reach `at_least`.
  std::size_t WaitResidentEnd(std::size_t at_least) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t end = ResidentEnd();
    while (end < at_least && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      end = ResidentEnd();
    }
    // Anything further would have to come now, while nothing more has been reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ResidentEnd();
  }

 private:
  char* data_ = nullptr;
};

TEST(PagePopulator, StaysWithinItsWindowAheadOfWhatArrived) {
  FreshRoom room;
  ASSERT_NE(room.data(), nullptr);
  // Bytes already there must come through populating unchanged.
  std::memset(room.data(), 'x', 4096);
  PagePopulator populator;
  populator.Start(room.data(), kRoom);
  const struct {
    std::size_t arrived;
  } steps[] = {{0}, {1}, {40u << 20}, {40u << 20}, {100u << 20}, {kRoom - 4096}, {kRoom}};
  for (const auto& step : steps) {
    populator.Arrived(step.arrived);
    // The last report the receiver sends is on a step boundary below what arrived.
    const std::size_t reported = step.arrived - step.arrived % PagePopulator::kStep;
    const std::size_t expected = std::min(kRoom, reported + PagePopulator::kAhead);
    const std::size_t end = room.WaitResidentEnd(expected);
    EXPECT_GE(end, expected) << "arrived " << step.arrived;
    EXPECT_LE(end, std::min(kRoom, expected + PagePopulator::kStep)) << "arrived " << step.arrived;
  }
  EXPECT_EQ(std::string(room.data(), 4096), std::string(4096, 'x'));
  EXPECT_EQ(room.data()[kRoom - 1], 0);
}

TEST(PagePopulator, StopsWhenDestroyedAndLeavesASmallRoomAlone) {
  FreshRoom room;
  ASSERT_NE(room.data(), nullptr);
  {
    PagePopulator small;
    small.Start(room.data(), PagePopulator::kMinimumRoom - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(room.ResidentEnd(), 0u);
  }
  {
    PagePopulator populator;
    populator.Start(room.data(), kRoom);
    room.WaitResidentEnd(PagePopulator::kAhead);
  }
  // Gone with its owner: what arrives now is not populated ahead any more.
  const std::size_t end = room.ResidentEnd();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(room.ResidentEnd(), end);
  EXPECT_LE(end, PagePopulator::kAhead + PagePopulator::kStep);
}

}  // namespace
