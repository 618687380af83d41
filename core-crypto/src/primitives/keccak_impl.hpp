#pragma once
// The table of Keccak routines for one path (see vantrel/crypto/primitives/keccak_paths.hpp), and
// the routines each translation unit provides for it.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vantrel/crypto/primitives/keccak_paths.hpp"

namespace vantrel::crypto::detail {

struct KeccakImpl {
  KeccakPath path;
  // One state of 25 lanes, in place.
  void (*f1600)(std::uint64_t* state) noexcept;
  // Four interleaved states (lane i of state l at 4 i + l), in place.
  void (*f1600_x4)(std::uint64_t* state) noexcept;
  // Copies the first `lanes` lanes of each of the four interleaved states to out[l] + offset.
  void (*extract_x4)(const std::uint64_t* state, std::uint8_t* const* out, std::size_t offset,
                     std::size_t lanes) noexcept;
};

// Set on first use, and by use_keccak_path.
extern std::atomic<const KeccakImpl*> g_keccak_impl;
const KeccakImpl* choose_keccak_impl() noexcept;

[[gnu::always_inline]] inline const KeccakImpl& keccak_impl() noexcept {
  const KeccakImpl* impl = g_keccak_impl.load(std::memory_order_relaxed);
  if (impl == nullptr) [[unlikely]]
    impl = choose_keccak_impl();
  return *impl;
}

// sha3.cpp
void keccak_f1600_portable(std::uint64_t* state) noexcept;
void keccak_f1600_bmi2(std::uint64_t* state) noexcept;
void keccak_f1600_avx512(std::uint64_t* state) noexcept;
// keccak_x4.cpp
void keccak_f1600_x4_portable(std::uint64_t* state) noexcept;
void keccak_f1600_x4_avx2(std::uint64_t* state) noexcept;
void keccak_f1600_x4_avx512(std::uint64_t* state) noexcept;
void extract_x4_portable(const std::uint64_t* state, std::uint8_t* const* out, std::size_t offset,
                         std::size_t lanes) noexcept;
void extract_x4_avx2(const std::uint64_t* state, std::uint8_t* const* out, std::size_t offset,
                     std::size_t lanes) noexcept;

}  // namespace vantrel::crypto::detail
