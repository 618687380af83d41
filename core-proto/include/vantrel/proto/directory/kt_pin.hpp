#pragma once
// The account's key-transparency pin: the directory key its lookups were verified under and the
// newest epoch accepted under it, kept in its own table so that a later deployment with another
// anchor can be told apart from the pinned one. No version varint: the first byte is the format.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kKtPinTable = "kt";
inline constexpr std::uint8_t kKtPinRowByte = 0x03;
inline constexpr std::string_view kKtPinLabel = "kt pin";
inline constexpr std::uint8_t kKtPinFormat = 1;

struct KtPin {
  std::uint8_t format = kKtPinFormat;     // only 1 is read or written
  KtKeyAnswer key;                        // 1,984 signing-key bytes, then the 32 VRF-key bytes
  std::optional<std::uint64_t> position;  // absent until a position was verified under it
  VANTREL_FIELDS(format, key, position)
  WireResult validate_wire() const {
    if (format != kKtPinFormat) return wire_fail(WireErrorKind::Custom);
    return {};
  }
  friend bool operator==(const KtPin&, const KtPin&) = default;
};

// The format byte, the 1,984 and 32 key bytes and the position; a format other than 1 is refused.
std::expected<Bytes, ProtoError> encode_kt_pin(const KtPin& pin);
// The canonical read of the row: a format other than 1, a trailing byte or a non-canonical form
// is refused.
std::expected<KtPin, ProtoError> decode_kt_pin(ByteView row);

}  // namespace vantrel::proto
