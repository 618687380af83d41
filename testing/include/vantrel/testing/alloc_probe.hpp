#pragma once
// A memory probe for tests. Linking it replaces the global operator new and delete with ones
// that record the size of every block; an active AllocProbe counts what the calling thread
// allocates while it lives, and watches the blocks of at least `large_threshold` bytes: how
// many are alive at once, and whether each held only zeros when it was released.

#include <cstddef>

namespace vantrel::testing {

class AllocProbe {
 public:
  explicit AllocProbe(std::size_t large_threshold = static_cast<std::size_t>(-1)) noexcept;
  ~AllocProbe();
  AllocProbe(const AllocProbe&) = delete;
  AllocProbe& operator=(const AllocProbe&) = delete;

  std::size_t allocations() const noexcept { return allocations_; }
  std::size_t bytes() const noexcept { return bytes_; }      // total requested
  std::size_t largest() const noexcept { return largest_; }  // largest single request
  std::size_t large_live() const noexcept { return large_live_; }
  std::size_t large_peak() const noexcept { return large_peak_; }
  std::size_t large_allocated() const noexcept { return large_allocated_; }
  // Large blocks released (while this probe was active) with a byte other than zero in them.
  std::size_t large_released_dirty() const noexcept { return large_dirty_; }

  // Used by the replaced allocation functions.
  static AllocProbe* current() noexcept;
  void on_allocate(std::size_t size, bool& tracked) noexcept;
  void on_release(const void* p, std::size_t size) noexcept;

 private:
  AllocProbe* previous_;
  std::size_t threshold_;
  std::size_t allocations_ = 0;
  std::size_t bytes_ = 0;
  std::size_t largest_ = 0;
  std::size_t large_live_ = 0;
  std::size_t large_peak_ = 0;
  std::size_t large_allocated_ = 0;
  std::size_t large_dirty_ = 0;
};

}  // namespace vantrel::testing
