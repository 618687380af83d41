#pragma once
// Message ids for a benchmark's mailbox, the same each run: drawn from a seeded generator, or
// numbered in order.
#include <cstdint>
#include <random>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::bench {

inline proto::Id16 random_id(std::mt19937_64& rng) {
  proto::Id16 id{};
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t v = rng();
    for (int b = 0; b < 8; ++b) id[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return id;
}

// The id tagged `tag` in its first byte and numbered `n` in its last four (big-endian): the
// mailboxes' messages a benchmark fills in order.
inline proto::Id16 numbered_id(std::uint8_t tag, std::uint32_t n) {
  proto::Id16 id{};
  id[0] = tag;
  for (int b = 0; b < 4; ++b) id[12 + b] = static_cast<std::uint8_t>(n >> (24 - 8 * b));
  return id;
}

}  // namespace vantrel::bench
