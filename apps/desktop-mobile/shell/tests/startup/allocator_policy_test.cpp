#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "vantrel/shell/startup/allocator.hpp"

namespace vantrel::shell {
namespace {

#if defined(__GLIBC__)
// Whether freeing 64 blocks of 24 bytes, more of one size than the thread's cache takes (7), adds
// bytes to glibc's fast bins (blocks freed there before, by the program's start, stay counted).
bool small_frees_fill_fast_bins() {
  constexpr int kBlocks = 64;
  void* blocks[kBlocks];
  for (auto& b : blocks) b = std::malloc(24);
  const std::size_t before = mallinfo2().fsmblks;
  for (auto* b : blocks) std::free(b);
  return mallinfo2().fsmblks > before;
}

// Each case runs in a child of its own: the policy holds for the whole process once set.
TEST(AllocatorPolicy, FreedSmallBlocksSkipTheFastBinsOnceSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(small_frees_fill_fast_bins() ? 0 : 1), ::testing::ExitedWithCode(0), "")
      << "without the policy the freed blocks are in the fast bins";
  EXPECT_EXIT(
      {
        set_allocator_policy();
        std::exit(small_frees_fill_fast_bins() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "with the policy no freed block is in the fast bins";
}
#endif

}  // namespace
}  // namespace vantrel::shell
