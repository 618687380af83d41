/*
 * Gives a uniform random index and makes a new strand on a runtime's io_context.
 */
#include "vantrel/runtime/select.hpp"

#include <random>

#include "runtime_core.hpp"

namespace vantrel::rt::detail {

// n must be at least 1, or n - 1 wraps around.
std::size_t random_index(std::size_t n) noexcept {
  static thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

Strand new_strand(RuntimeCore* rt) { return asio::make_strand(rt->io); }

}  // namespace vantrel::rt::detail
