#pragma once
// Where each of the account's own devices says it can be reached, kept as one app-state row and
// handed to the other devices: per device id its direct addresses, an optional relay URL of up to
// 1,024 bytes and an optional public address.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string_view>

#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/device/peer_endpoint.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kOwnReachRowByte = 0xA4;
inline constexpr std::string_view kOwnReachLabel = "own reach";
inline constexpr std::size_t kOwnRelayUrlMaxLen = 1024;

using OwnEndpoint = BasicPeerEndpoint<kOwnRelayUrlMaxLen>;

// Entries in ascending device-id order, each id once.
struct OwnReach {
  std::map<DeviceId, OwnEndpoint> devices;
  VANTREL_FIELDS(devices)
  friend bool operator==(const OwnReach&, const OwnReach&) = default;
};

std::expected<Bytes, ProtoError> encode_own_reach(const OwnReach& reach);
std::expected<OwnReach, ProtoError> decode_own_reach(ByteView row);

}  // namespace vantrel::proto
