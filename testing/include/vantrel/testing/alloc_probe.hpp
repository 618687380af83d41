#pragma once
// A memory probe for tests. Linking it replaces the global operator new and delete with ones
// that record the size of every block; an active AllocProbe counts what the calling thread
// allocates while it lives, and watches the blocks of at least `large_threshold` bytes: how
// many are alive at once, and whether each held only zeros when it was released.
//
// A probe made with `AllThreads` watches every thread of the process instead (the store jobs and
// pushes a test starts run on the runtime's workers and the blocking pool): one such probe at a
// time, and the blocks it watches are those allocated while it lives, released on any thread.
// Given a needle, it also counts the watched blocks that held those bytes when released.
//
// Every probe also keeps the bytes alive at once among the blocks allocated while it lives, and
// their high-water mark (`reset_peak` starts a new mark from what is alive now). A library with
// allocation functions of its own can be routed through the probe with `allocate_block`,
// `reallocate_block`, `release_block` and `block_size`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::testing {

class AllocProbe {
 public:
  struct AllThreads {};

  explicit AllocProbe(std::size_t large_threshold = static_cast<std::size_t>(-1)) noexcept;
  AllocProbe(AllThreads, std::size_t large_threshold) noexcept;
  ~AllocProbe();
  AllocProbe(const AllocProbe&) = delete;
  AllocProbe& operator=(const AllocProbe&) = delete;

  std::size_t allocations() const noexcept { return load(allocations_); }
  std::size_t bytes() const noexcept { return load(bytes_); }      // total requested
  std::size_t largest() const noexcept { return load(largest_); }  // largest single request
  std::size_t large_live() const noexcept { return load(large_live_); }
  std::size_t large_peak() const noexcept { return load(large_peak_); }
  std::size_t large_allocated() const noexcept { return load(large_allocated_); }
  // Bytes alive at once among the blocks allocated while this probe lives, and their highest.
  std::size_t live_bytes() const noexcept { return load(live_bytes_); }
  std::size_t peak_bytes() const noexcept { return load(peak_bytes_); }
  void reset_peak() noexcept { peak_bytes_.store(load(live_bytes_), std::memory_order_relaxed); }
  // Large blocks released (while this probe was active) with a byte other than zero in them.
  std::size_t large_released_dirty() const noexcept { return load(large_dirty_); }

  // Counts, from now on, the large blocks released holding `needle` anywhere in them. The bytes
  // are not copied: they must outlive the probe and must not be released while it is active.
  void watch_for(std::span<const std::uint8_t> needle) noexcept;
  std::size_t large_released_holding() const noexcept { return load(large_holding_); }

  // Counts, from now on, every block released while this probe is active that holds `needle`,
  // whatever its size and whenever it was allocated (an all-threads probe only): a runtime that
  // keeps released blocks for reuse (Asio's coroutine frames) hands out blocks made before the
  // probe, and gives them back to the allocator only later. The bytes are not copied, as above.
  void watch_every_release_for(std::span<const std::uint8_t> needle) noexcept;
  std::size_t released_holding() const noexcept { return load(any_holding_); }

  // Used by the replaced allocation functions.
  static AllocProbe* current() noexcept;
  std::uint32_t generation() const noexcept { return generation_; }
  void on_allocate(std::size_t size) noexcept;
  void on_release(const void* p, std::size_t size) noexcept;
  // Any block released while an all-threads probe is active.
  void on_any_release(const void* p, std::size_t size) noexcept;
  bool watches_every_release() const noexcept { return any_needle_size_.load() > 0; }

 private:
  static std::size_t load(const std::atomic<std::size_t>& v) noexcept {
    return v.load(std::memory_order_relaxed);
  }

  bool all_threads_ = false;
  AllocProbe* previous_ = nullptr;
  std::size_t threshold_;
  std::atomic<const std::uint8_t*> needle_{nullptr};
  std::atomic<std::size_t> needle_size_{0};
  std::atomic<std::size_t> allocations_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> largest_{0};
  std::atomic<std::size_t> large_live_{0};
  std::atomic<std::size_t> large_peak_{0};
  std::atomic<std::size_t> large_allocated_{0};
  std::atomic<std::size_t> live_bytes_{0};
  std::atomic<std::size_t> peak_bytes_{0};
  std::atomic<std::size_t> large_dirty_{0};
  std::atomic<std::size_t> large_holding_{0};
  std::atomic<const std::uint8_t*> any_needle_{nullptr};
  std::atomic<std::size_t> any_needle_size_{0};
  std::atomic<std::size_t> any_holding_{0};
  std::uint32_t generation_ = 1;  // 1 for a thread's probe; an all-threads one's is its own
};

// The replaced allocation functions as plain calls, for a library's own allocation functions
// (malloc's contract: `reallocate_block` keeps the contents, a null pointer is left alone).
void* allocate_block(std::size_t size) noexcept;
void* reallocate_block(void* p, std::size_t size) noexcept;
void release_block(void* p) noexcept;
// The size asked for a block of these functions.
std::size_t block_size(const void* p) noexcept;

}  // namespace vantrel::testing
