// The memory probe's count of bytes alive at once, which the memory tests and the index's heap
// benchmark rely on: blocks of this thread or, for an all-threads probe, of any thread, counted
// from the probe's start to their release; the high-water mark and its reset; the plain
// allocation functions a library's own allocator is routed through.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::testing {
namespace {

// Opaque to the optimiser, so that a new and its delete are not folded away.
void* volatile g_sink = nullptr;

void* take(std::size_t n) {
  g_sink = ::operator new(n);
  return g_sink;
}

TEST(AllocProbeLiveBytes, PeakFollowsBlocksAliveAtOnce) {
  void* before = take(1000);  // allocated before the probe: never counted, even released under it
  AllocProbe probe;
  void* a = take(4000);
  void* b = take(6000);
  EXPECT_EQ(probe.live_bytes(), 10000u);
  ::operator delete(a);
  ::operator delete(before);
  EXPECT_EQ(probe.live_bytes(), 6000u);
  EXPECT_EQ(probe.peak_bytes(), 10000u);
  void* c = take(3000);
  EXPECT_EQ(probe.peak_bytes(), 10000u);  // 9000 alive: below the mark
  probe.reset_peak();
  EXPECT_EQ(probe.peak_bytes(), 9000u);
  ::operator delete(b);
  ::operator delete(c);
  EXPECT_EQ(probe.live_bytes(), 0u);
  EXPECT_EQ(probe.peak_bytes(), 9000u);
}

TEST(AllocProbeLiveBytes, AllThreadsProbeCountsOtherThreadsAndPlainBlocks) {
  AllocProbe probe(AllocProbe::AllThreads{}, static_cast<std::size_t>(-1));
  void* from_thread = nullptr;
  std::thread([&] { from_thread = take(5000); }).join();
  EXPECT_EQ(probe.live_bytes(), 5000u);

  auto* plain = static_cast<char*>(allocate_block(100));
  std::memset(plain, 'x', 100);
  EXPECT_EQ(block_size(plain), 100u);
  auto* grown = static_cast<char*>(reallocate_block(plain, 300));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(block_size(grown), 300u);
  EXPECT_EQ(std::count(grown, grown + 100, 'x'), 100);  // contents kept
  EXPECT_EQ(probe.live_bytes(), 5300u);
  EXPECT_EQ(probe.peak_bytes(), 5400u);  // both copies alive while the contents moved

  std::thread([&] { ::operator delete(from_thread); }).join();
  release_block(grown);
  release_block(nullptr);
  EXPECT_EQ(probe.live_bytes(), 0u);
}

}  // namespace
}  // namespace vantrel::testing
