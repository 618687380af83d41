#pragma once
// The account's key-transparency pin: the directory key its lookups were verified under and the
// newest epoch accepted under it. No version varint: the first byte is the format (1).

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kKtPinFormat = 1;

struct KtPin {
  std::uint8_t format = kKtPinFormat;
  KtKeyAnswer key;                        // 1,984 signing-key bytes, then the 32 VRF-key bytes
  std::optional<std::uint64_t> position;  // 0, or 1 and the varint epoch
  VANTREL_FIELDS(format, key, position)
  friend bool operator==(const KtPin&, const KtPin&) = default;
};

std::expected<Bytes, ProtoError> encode_kt_pin(const KtPin& pin);
// Reads every field (any format byte; the caller judges it); nothing may follow and the bytes
// must be the record's canonical form.
std::expected<KtPin, ProtoError> decode_kt_pin(ByteView row);

}  // namespace vantrel::proto
