#pragma once
// The key-transparency anchor an account last verified directory answers under, with the log
// position it verified up to; kept in its own table so that a later deployment with another
// anchor can be told apart from the pinned one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kKtPinTable = "kt";
inline constexpr std::uint8_t kKtPinRowByte = 0x03;
inline constexpr std::string_view kKtPinLabel = "kt pin";
inline constexpr std::uint8_t kKtPinFormat = 1;

struct KtPin {
  std::uint8_t format = kKtPinFormat;  // only 1 is read
  KtKeyAnswer anchor;                  // the anchor's hybrid key and its 32-byte key
  std::optional<std::uint64_t> position;  // absent until a position was verified under it
  VANTREL_FIELDS(format, anchor, position)
  WireResult validate_wire() const {
    if (format != kKtPinFormat) return wire_fail(WireErrorKind::Custom);
    return {};
  }
  friend bool operator==(const KtPin&, const KtPin&) = default;
};

// The format byte, the 1,984 and 32 key bytes and the position; a format other than 1 is refused.
std::expected<Bytes, ProtoError> encode_kt_pin(const KtPin& pin);
// The canonical read of the row; the row's bytes are overwritten with zeros afterwards, whatever
// the outcome.
std::expected<KtPin, ProtoError> decode_kt_pin(std::span<std::uint8_t> row);

}  // namespace vantrel::proto
