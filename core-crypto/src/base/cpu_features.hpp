#pragma once
// Whether the lattice arithmetic takes its AVX2 paths: when the processor has AVX2, unless
// VANTREL_CRYPTO_SCALAR is set in the environment (the tests run the scalar paths that way too).

#include <cstdlib>

namespace vantrel::crypto {

inline bool vector_arithmetic_enabled() noexcept {
  const char* scalar = std::getenv("VANTREL_CRYPTO_SCALAR");
  return __builtin_cpu_supports("avx2") && (scalar == nullptr || *scalar == '\0');
}

}  // namespace vantrel::crypto
