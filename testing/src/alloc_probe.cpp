#include "vantrel/testing/alloc_probe.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vantrel::testing {
namespace {

thread_local AllocProbe* t_probe = nullptr;

// Every block carries this header just before the pointer handed out.
struct Header {
  std::uint64_t size;
  std::uint32_t offset;  // from the start of the underlying malloc block to the user pointer
  std::uint32_t tracked;
};
static_assert(sizeof(Header) == 16);

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
  const std::size_t offset = align >= sizeof(Header) ? align : sizeof(Header);
  if (size > SIZE_MAX - offset - align) return nullptr;
  void* raw = align > alignof(std::max_align_t)
                  ? std::aligned_alloc(align, (offset + size + align - 1) / align * align)
                  : std::malloc(offset + size);
  if (!raw) return nullptr;
  auto* user = static_cast<unsigned char*>(raw) + offset;
  Header h{size, static_cast<std::uint32_t>(offset), 0};
  bool tracked = false;
  if (AllocProbe* p = t_probe) p->on_allocate(size, tracked);
  h.tracked = tracked ? 1 : 0;
  std::memcpy(user - sizeof(Header), &h, sizeof h);
  return user;
}

void release(void* ptr) noexcept {
  if (!ptr) return;
  auto* user = static_cast<unsigned char*>(ptr);
  Header h;
  std::memcpy(&h, user - sizeof(Header), sizeof h);
  if (h.tracked) {
    if (AllocProbe* p = t_probe) p->on_release(user, static_cast<std::size_t>(h.size));
  }
  std::free(user - h.offset);
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* p = allocate(size == 0 ? 1 : size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

AllocProbe::AllocProbe(std::size_t large_threshold) noexcept
    : previous_(t_probe), threshold_(large_threshold) {
  t_probe = this;
}
AllocProbe::~AllocProbe() { t_probe = previous_; }

AllocProbe* AllocProbe::current() noexcept { return t_probe; }

void AllocProbe::on_allocate(std::size_t size, bool& tracked) noexcept {
  ++allocations_;
  bytes_ += size;
  if (size > largest_) largest_ = size;
  if (size >= threshold_) {
    tracked = true;
    ++large_allocated_;
    if (++large_live_ > large_peak_) large_peak_ = large_live_;
  }
}

void AllocProbe::on_release(const void* p, std::size_t size) noexcept {
  if (large_live_ > 0) --large_live_;
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < size; ++i) {
    if (b[i] != 0) {
      ++large_dirty_;
      break;
    }
  }
}

}  // namespace vantrel::testing

using vantrel::testing::allocate;
using vantrel::testing::allocate_or_throw;
using vantrel::testing::release;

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
