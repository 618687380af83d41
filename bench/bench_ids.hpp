#pragma once
// Message ids drawn from a seeded generator, so that a benchmark's mailbox is the same each run.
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

}  // namespace vantrel::bench
