/*
 * Picks which set of Keccak routines the process runs and publishes it through one atomic pointer.
 * The pointer starts null; the first use through keccak_impl makes choose_keccak_impl probe the
 * CPU and store a table, unless use_keccak_path has already stored one. Later calls load that
 * pointer, so a switch affects the calls that follow it, while a call that already holds a table
 * finishes on it.
 */
#include "vantrel/crypto/primitives/keccak_paths.hpp"

#include <sodium.h>

#include <cstdint>

#include "base/cpu_features.hpp"
#include "primitives/keccak_impl.hpp"

namespace vantrel::crypto {
namespace detail {
namespace {

constexpr KeccakImpl kPortable = {KeccakPath::Portable, keccak_f1600_portable,
                                  keccak_f1600_x4_portable, extract_x4_portable};
constexpr KeccakImpl kAvx2 = {KeccakPath::Avx2, keccak_f1600_bmi2, keccak_f1600_x4_avx2,
                              extract_x4_avx2};
// Extraction is shared with the AVX2 table, so this table may run only where AVX2 is present too;
// runs checks that.
constexpr KeccakImpl kAvx512 = {KeccakPath::Avx512, keccak_f1600_avx512, keccak_f1600_x4_avx512,
                                extract_x4_avx2};

bool runs(KeccakPath path) noexcept {
  switch (path) {
    case KeccakPath::Portable:
      return true;
    case KeccakPath::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2");
    case KeccakPath::Avx512:
      return runs(KeccakPath::Avx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
}

const KeccakImpl* table(KeccakPath path) noexcept {
  switch (path) {
    case KeccakPath::Portable:
      return &kPortable;
    case KeccakPath::Avx2:
      return &kAvx2;
    case KeccakPath::Avx512:
      return &kAvx512;
  }
  return &kPortable;
}

}  // namespace

// Relaxed order is enough: the pointer only ever refers to constexpr tables, which are initialised
// before any thread can read them.
std::atomic<const KeccakImpl*> g_keccak_impl{nullptr};

const KeccakImpl* choose_keccak_impl() noexcept {
  // VANTREL_CRYPTO_SCALAR sends the sponges down the portable path with the lattice arithmetic.
  KeccakPath best = KeccakPath::Portable;
  if (vector_arithmetic_enabled()) {
    if (runs(KeccakPath::Avx512)) {
      best = KeccakPath::Avx512;
    } else if (runs(KeccakPath::Avx2)) {
      best = KeccakPath::Avx2;
    }
  }
  const KeccakImpl* impl = table(best);
  // Racing first users all store the same table.
  g_keccak_impl.store(impl, std::memory_order_relaxed);
  return impl;
}

}  // namespace detail

std::string_view keccak_path_name(KeccakPath path) noexcept {
  switch (path) {
    case KeccakPath::Portable:
      return "portable";
    case KeccakPath::Avx2:
      return "avx2";
    case KeccakPath::Avx512:
      return "avx512";
  }
  return "unknown";
}

std::vector<KeccakPath> keccak_paths_available() {
  std::vector<KeccakPath> paths;
  for (KeccakPath p : {KeccakPath::Portable, KeccakPath::Avx2, KeccakPath::Avx512}) {
    if (detail::runs(p)) paths.push_back(p);
  }
  return paths;
}

KeccakPath keccak_path() noexcept { return detail::keccak_impl().path; }

// Tests the CPU only, not vector_arithmetic_enabled, so it can select a vector path that the
// automatic choice would pass over. On false the current table stays.
bool use_keccak_path(KeccakPath path) noexcept {
  if (!detail::runs(path)) return false;
  detail::g_keccak_impl.store(detail::table(path), std::memory_order_relaxed);
  return true;
}

void keccak_f1600_x4(std::array<std::uint64_t, 100>& interleaved) noexcept {
  const auto f1600_x4 = detail::keccak_impl().f1600_x4;
  // The four-way forms load whole 32-byte vectors: a state placed otherwise goes through an
  // aligned copy.
  if (reinterpret_cast<std::uintptr_t>(interleaved.data()) % 32 == 0) {
    f1600_x4(interleaved.data());
    return;
  }
  alignas(32) std::array<std::uint64_t, 100> aligned = interleaved;
  f1600_x4(aligned.data());
  interleaved = aligned;
  // The copy holds the permuted lanes of all four states, so it is cleared before its stack space
  // is reused.
  sodium_memzero(aligned.data(), sizeof aligned);
}

}  // namespace vantrel::crypto
