#include "vantrel/crypto/base/secret.hpp"

#include <sodium.h>

#include "base/sodium_init.hpp"

namespace vantrel::crypto {

namespace detail {
void ensure_sodium() noexcept {
  // sodium_init only fails when the system random source cannot be opened; draws then fail
  // through the random source and are reported as Rng.
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
}
}  // namespace detail

void wipe(void* data, std::size_t size) noexcept {
  if (size != 0) sodium_memzero(data, size);
}

bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantrel::crypto
