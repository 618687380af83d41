#pragma once
// The fast path of the string scanners: eight bytes at once that need no escape, hold no quote
// and are all ASCII.

#include <cstdint>
#include <cstring>

namespace vantrel::ipc::detail {

inline bool eight_plain_bytes(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t below20 = (w - ones * 0x20) & ~w;
  const std::uint64_t quote = ((w ^ (ones * '"')) - ones) & ~(w ^ (ones * '"'));
  const std::uint64_t slash = ((w ^ (ones * '\\')) - ones) & ~(w ^ (ones * '\\'));
  return ((below20 | quote | slash | w) & highs) == 0;
}

}  // namespace vantrel::ipc::detail
