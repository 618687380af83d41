#pragma once
// Containers for secret material. Every one overwrites its bytes with zeros when it is destroyed,
// moved from or reallocated, so no copy of a key outlives its owner in freed memory.
//
//   SecretArray<N>   a fixed-size secret (keys, seeds, shared secrets); copyable, each copy
//                    wipes itself; compared in constant time.
//   SecretBytes      a growable secret buffer (decrypted content, serialised key sets): a
//                    std::vector whose allocator wipes every block before releasing it.
//   wipe / ScopedWipe  overwrite caller-owned temporaries, on every path out of a scope.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::crypto {

// Overwrites `bytes` with zeros in a way the compiler cannot remove (sodium_memzero).
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(std::span<std::uint8_t> bytes) noexcept { wipe(bytes.data(), bytes.size()); }

// Constant-time equality of two byte strings: false when the lengths differ; otherwise the
// running time depends only on the length.
bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Wipes a caller-owned buffer when the scope ends, whichever way it ends.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  template <class T>
  explicit ScopedWipe(T& object) noexcept requires std::is_trivially_copyable_v<T>
      : bytes_(reinterpret_cast<std::uint8_t*>(&object), sizeof(T)) {}
  ~ScopedWipe() { wipe(bytes_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::span<std::uint8_t> bytes_;
};

template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;

  SecretArray() noexcept : bytes_{} {}
  explicit SecretArray(std::span<const std::uint8_t, N> src) noexcept {
    std::copy(src.begin(), src.end(), bytes_.begin());
  }
  // Takes the bytes of a temporary array and wipes the source.
  static SecretArray take(std::array<std::uint8_t, N>& src) noexcept {
    SecretArray s{std::span<const std::uint8_t, N>(src)};
    wipe(src);
    return s;
  }
  // Copies exactly N bytes; any other length is InvalidLength.
  static CryptoResult<SecretArray> from_bytes(std::span<const std::uint8_t> src) noexcept {
    if (src.size() != N) return std::unexpected(CryptoError::InvalidLength);
    return SecretArray(src.template first<N>());
  }

  SecretArray(const SecretArray& o) noexcept : bytes_(o.bytes_) {}
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { o.clear(); }
  SecretArray& operator=(const SecretArray& o) noexcept {
    bytes_ = o.bytes_;
    return *this;
  }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.clear();
    }
    return *this;
  }
  ~SecretArray() { clear(); }

  void clear() noexcept { wipe(bytes_.data(), N); }

  static constexpr std::size_t size() noexcept { return N; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }

  // Read access to the bytes. Copying them out (for example a public digest computed with a
  // key-derivation function) is the caller's decision; the copy is then not wiped by this type.
  const std::array<std::uint8_t, N>& bytes() const noexcept { return bytes_; }
  std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> writable() noexcept { return bytes_; }
  operator std::span<const std::uint8_t, N>() const noexcept { return bytes_; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes_; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
    return constant_time_eq(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Key32 = SecretArray<32>;
using Seed32 = SecretArray<32>;
using Seed64 = SecretArray<64>;
using SharedSecret32 = SecretArray<32>;

// Allocator that wipes every block before returning it to `Base` (the records' own, so a secret
// buffer passes between the two libraries unchanged).
template <class T, class Base = std::allocator<T>>
using ZeroingAllocator = proto::WipingAllocator<T, Base>;

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

inline SecretBytes to_secret_bytes(std::span<const std::uint8_t> src) {
  return SecretBytes(src.begin(), src.end());
}

}  // namespace vantrel::crypto
