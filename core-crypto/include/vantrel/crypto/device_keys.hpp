#pragma once
// Device identity: the DeviceId that names a device everywhere.

#include "vantrel/proto/device.hpp"
#include "vantrel/proto/key_types.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kDeviceIdLabel = "vantrel/v1/device-id";

// The first 16 bytes of BLAKE3 key derivation "vantrel/v1/device-id" over the 1984-byte key.
proto::DeviceId device_id_of_key(const proto::HybridPublicKey& key) noexcept;

}  // namespace vantrel::crypto
