#pragma once
// Store identifiers: ItemId names a stored item (16 random bytes, compared bytewise); row ids
// and blob ids are plain 16-byte values, also compared bytewise.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/store/key_bucket.hpp"

namespace vantrel::store {

using RowId = proto::Id16;
using BlobId = proto::Id16;

struct ItemId {
  proto::Id16 bytes{};
  VANTREL_FIELDS(bytes)
  friend bool operator==(const ItemId&, const ItemId&) = default;
  friend auto operator<=>(const ItemId&, const ItemId&) = default;
};

// 32 lower-case hexadecimal digits, two per byte in byte order.
inline std::string to_string(const ItemId& id) { return proto::id16_to_hex(id.bytes); }
// "ItemId(" followed by the hexadecimal form and ")".
std::string debug_string(const ItemId& id);

// The key bucket that holds an item's key: the first 10 bits of its id (0 to 1,023).
constexpr std::uint16_t bucket_index(const ItemId& id) noexcept { return bucket_index(id.bytes); }

}  // namespace vantrel::store

template <>
struct std::hash<vantrel::store::ItemId> {
  std::size_t operator()(const vantrel::store::ItemId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | id.bytes[8 + i];
    return h;
  }
};
