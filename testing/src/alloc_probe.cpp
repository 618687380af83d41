/*
 * Replaces the global operator new and delete of the program it is linked into, so that a test can
 * count allocations and search blocks as they are freed. Both sides go through allocate and
 * release, which keep a small header before the user pointer recording the size, the offset and
 * which probe counted the block. A probe is either installed for one thread or shared by all
 * threads, and the thread's own probe takes precedence. The shared one is reached only between
 * enter_all and leave_all, whose user count its destructor waits on.
 */
#include "vantrel/testing/alloc_probe.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace vantrel::testing {
namespace {

thread_local AllocProbe* t_probe = nullptr;

// The all-threads probe, the count of allocation functions using it at this moment (its
// destructor waits for them), and the generations handed out (0 and 1 mark untracked blocks
// and a thread's probe).
std::atomic<AllocProbe*> g_probe{nullptr};
std::atomic<std::size_t> g_users{0};
std::atomic<std::uint32_t> g_generations{1};

// The all-threads probe, held until `leave_all`; none while there is none.
AllocProbe* enter_all() noexcept {
  // This relaxed look only spares the shared counter when no probe exists. The deciding load comes
  // after the count is raised: either it finds null, or the destructor, which clears the pointer
  // first, sees the count and waits.
  if (!g_probe.load(std::memory_order_relaxed)) return nullptr;
  g_users.fetch_add(1);
  AllocProbe* p = g_probe.load();
  if (!p) g_users.fetch_sub(1);
  return p;
}
void leave_all() noexcept { g_users.fetch_sub(1); }

void raise_to(std::atomic<std::size_t>& v, std::size_t to) noexcept {
  std::size_t seen = v.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop also ends once another thread has stored a value
  // at least as large.
  while (seen < to && !v.compare_exchange_weak(seen, to, std::memory_order_relaxed)) {
  }
}

void drop_by(std::atomic<std::size_t>& v, std::size_t by) noexcept {
  std::size_t seen = v.load(std::memory_order_relaxed);
  // Stops at zero instead of wrapping: dropping 30 from 20 stores 0.
  while (!v.compare_exchange_weak(seen, seen > by ? seen - by : 0, std::memory_order_relaxed)) {
  }
}

// Every block carries this header just before the pointer handed out.
struct Header {
  std::uint64_t size;
  // Needed to free over-aligned blocks: with an alignment of 64 the user pointer lies 64 bytes
  // into the block, not 16.
  std::uint32_t offset;  // from the start of the underlying malloc block to the user pointer
  std::uint32_t tracked;
};
static_assert(sizeof(Header) == 16);

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
  const std::size_t offset = align >= sizeof(Header) ? align : sizeof(Header);
  // Refuses sizes for which the sums below would wrap, including the rounding up to a multiple of
  // align.
  if (size > SIZE_MAX - offset - align) return nullptr;
  // aligned_alloc gets a size that is a multiple of the alignment. For 100 bytes at 64 the offset
  // is 64, and 64 + 100 + 63 = 227 rounds down to 192.
  void* raw = align > alignof(std::max_align_t)
                  ? std::aligned_alloc(align, (offset + size + align - 1) / align * align)
                  : std::malloc(offset + size);
  if (!raw) return nullptr;
  auto* user = static_cast<unsigned char*>(raw) + offset;
  Header h{size, static_cast<std::uint32_t>(offset), 0};
  // A block is counted by one probe at most: the shared probe is asked only when this thread has
  // none of its own.
  if (AllocProbe* p = t_probe) {
    p->on_allocate(size);
    h.tracked = 1;
  } else if (AllocProbe* all = enter_all()) {
    all->on_allocate(size);
    h.tracked = all->generation();
    leave_all();
  }
  std::memcpy(user - sizeof(Header), &h, sizeof h);
  return user;
}

void release(void* ptr) noexcept {
  if (!ptr) return;
  auto* user = static_cast<unsigned char*>(ptr);
  Header h;
  std::memcpy(&h, user - sizeof(Header), sizeof h);
  if (h.tracked == 1) {
    // The releasing thread's current probe gets the count, which need not be the probe that saw
    // the allocation. Without one the release goes uncounted.
    if (AllocProbe* p = t_probe) p->on_release(user, static_cast<std::size_t>(h.size));
  } else if (h.tracked > 1) {
    if (AllocProbe* all = enter_all()) {
      // A block counted under an earlier shared probe carries another generation and is left out
      // of this one's figures.
      if (all->generation() == h.tracked) all->on_release(user, static_cast<std::size_t>(h.size));
      leave_all();
    }
  }
  // Runs for blocks of any origin, also untracked ones, and before free, because the probe reads
  // the contents.
  if (AllocProbe* all = enter_all()) {
    if (all->watches_every_release()) all->on_any_release(user, static_cast<std::size_t>(h.size));
    leave_all();
  }
  std::free(user - h.offset);
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  // operator new must return a distinct pointer even for zero bytes, so such a request becomes one
  // byte and is counted as one.
  void* p = allocate(size == 0 ? 1 : size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* allocate_block(std::size_t size) noexcept { return allocate(size ? size : 1, 0); }

std::size_t block_size(const void* p) noexcept {
  Header h;
  std::memcpy(&h, static_cast<const unsigned char*>(p) - sizeof(Header), sizeof h);
  return static_cast<std::size_t>(h.size);
}

// Moves the data every time, even when shrinking, so the old block passes through release and its
// contents are inspected. On failure the old block stays valid and still belongs to the caller.
void* reallocate_block(void* p, std::size_t size) noexcept {
  if (!p) return allocate_block(size);
  void* moved = allocate_block(size);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(size, block_size(p)));
  release(p);
  return moved;
}

void release_block(void* p) noexcept { release(p); }

// Thread probes nest: each remembers the one it replaced. They must be destroyed on the same
// thread in reverse order, since the destructor puts previous_ back.
AllocProbe::AllocProbe(std::size_t large_threshold) noexcept
    : previous_(t_probe), threshold_(large_threshold) {
  t_probe = this;
}

AllocProbe::AllocProbe(AllThreads, std::size_t large_threshold) noexcept
    : all_threads_(true), threshold_(large_threshold), generation_(++g_generations) {
  AllocProbe* none = nullptr;
  // One all-threads probe at a time: a second one is a fault of the test.
  if (!g_probe.compare_exchange_strong(none, this)) std::abort();
}

AllocProbe::~AllocProbe() {
  if (!all_threads_) {
    t_probe = previous_;
    return;
  }
  g_probe.store(nullptr);
  while (g_users.load() != 0) std::this_thread::yield();
}

AllocProbe* AllocProbe::current() noexcept { return t_probe; }

// Stores only the pointer and the length, so the caller's bytes must outlive the watch. An empty
// span turns the search off.
void AllocProbe::watch_for(std::span<const std::uint8_t> needle) noexcept {
  needle_size_.store(0);
  needle_.store(needle.data());
  needle_size_.store(needle.size());
}

void AllocProbe::watch_every_release_for(std::span<const std::uint8_t> needle) noexcept {
  if (!all_threads_) std::abort();  // a thread's probe sees only its own blocks
  any_needle_size_.store(0);
  any_needle_.store(needle.data());
  any_needle_size_.store(needle.size());
}

void AllocProbe::on_any_release(const void* p, std::size_t size) noexcept {
  const std::size_t needle_size = any_needle_size_.load();
  const std::uint8_t* needle = any_needle_.load();
  if (needle_size > 0 && needle && memmem(p, size, needle, needle_size) != nullptr) {
    any_holding_.fetch_add(1, std::memory_order_relaxed);
  }
}

void AllocProbe::on_allocate(std::size_t size) noexcept {
  allocations_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(size, std::memory_order_relaxed);
  raise_to(largest_, size);
  // fetch_add returns the value before the addition, so size is added again to get the new live
  // total: 100 live plus 50 gives a peak candidate of 150.
  raise_to(peak_bytes_, live_bytes_.fetch_add(size, std::memory_order_relaxed) + size);
  if (size >= threshold_) {
    large_allocated_.fetch_add(1, std::memory_order_relaxed);
    raise_to(large_peak_, large_live_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
}

void AllocProbe::on_release(const void* p, std::size_t size) noexcept {
  // A block of an earlier probe of this thread released under this one is not counted below 0.
  drop_by(live_bytes_, size);
  // Only blocks of at least the threshold are checked for leftover bytes and for the needle.
  // Smaller ones just lower the live total.
  if (size < threshold_) return;
  std::size_t live = large_live_.load(std::memory_order_relaxed);
  while (live > 0 &&
         !large_live_.compare_exchange_weak(live, live - 1, std::memory_order_relaxed)) {
  }
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < size; ++i) {
    if (b[i] != 0) {
      large_dirty_.fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  const std::size_t needle_size = needle_size_.load();
  const std::uint8_t* needle = needle_.load();
  if (needle_size > 0 && needle && memmem(p, size, needle, needle_size) != nullptr) {
    large_holding_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace vantrel::testing

using vantrel::testing::allocate;
using vantrel::testing::allocate_or_throw;
using vantrel::testing::release;

// The whole family of forms is replaced together, because release expects a header in front of
// every non-null pointer it is given.
void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n ? n : 1, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n ? n : 1, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n ? n : 1, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n ? n : 1, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size passed by the compiler is ignored, as the header already holds it.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
