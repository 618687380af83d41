#pragma once
// Overwriting record bytes that carry secrets (seeds inside a payload, decoded link texts) in a
// way the compiler cannot drop. core-crypto's secret types do the same for keys it owns.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

void wipe_bytes(void* data, std::size_t size) noexcept;
inline void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
  wipe_bytes(bytes.data(), bytes.size());
}

// Wipes a byte buffer (a vector, an array or a span over one) when it goes out of scope. It
// holds a reference, so a buffer refilled after the guard was made is wiped as it is then.
template <class Buffer>
struct WipeOnExit {
  Buffer& bytes;
  ~WipeOnExit() { wipe_bytes(bytes.data(), bytes.size()); }
};
template <class Buffer>
WipeOnExit(Buffer&) -> WipeOnExit<Buffer>;

// A fixed array of secret bytes held in a record (written bare, like std::array) that wipes
// itself when released.
template <std::size_t N>
struct WipedArray {
  std::array<std::uint8_t, N> bytes{};

  WipedArray() = default;
  explicit WipedArray(std::span<const std::uint8_t, N> b) noexcept {
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  WipedArray(const WipedArray&) = default;
  WipedArray& operator=(const WipedArray&) = default;
  ~WipedArray() { wipe_bytes(bytes); }

  std::span<const std::uint8_t, N> view() const noexcept { return bytes; }
  friend bool operator==(const WipedArray&, const WipedArray&) = default;
};

template <std::size_t N>
struct Codec<WipedArray<N>> {
  template <class Sink>
  static WireResult encode(Sink& s, const WipedArray<N>& v) {
    return encode_value(s, v.bytes);
  }
  static WireResult decode(Reader& r, WipedArray<N>& v) { return decode_value(r, v.bytes); }
};

// Allocator that wipes every block before returning it to `Base`. Because std::vector releases
// its old block through the allocator when it grows, no reallocation leaves a copy behind.
template <class T, class Base = std::allocator<T>>
struct WipingAllocator : Base {
  using value_type = T;
  template <class U>
  struct rebind {
    using other =
        WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  WipingAllocator() noexcept = default;
  template <class U, class B>
  WipingAllocator(const WipingAllocator<U, B>& o) noexcept : Base(static_cast<const B&>(o)) {}

  T* allocate(std::size_t n) { return std::allocator_traits<Base>::allocate(*this, n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_bytes(p, n * sizeof(T));
    std::allocator_traits<Base>::deallocate(*this, p, n);
  }
  template <class U, class B>
  friend bool operator==(const WipingAllocator& a, const WipingAllocator<U, B>& b) noexcept {
    return static_cast<const Base&>(a) == static_cast<const B&>(b);
  }
};

// A growable byte buffer that is wiped whenever it releases memory (core-crypto's SecretBytes).
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// The versioned encoding of a record that holds secrets, in a buffer of exactly its size (so no
// growth leaves a copy behind); a record that cannot be written leaves nothing readable.
template <class T>
std::expected<Bytes, ProtoError> encode_versioned_secret(const T& record) {
  SizeSink size;
  if (!encode_value(size, record)) return std::unexpected(ProtoError::encode());
  Bytes out;
  out.reserve(1 + size.size());
  if (auto r = encode_versioned(record, out); !r) {
    out.resize(out.capacity());  // within capacity: no allocation
    wipe_bytes(out.data(), out.size());
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace vantrel::proto
