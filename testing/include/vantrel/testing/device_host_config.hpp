#pragma once
// The first lines of a vantrel-device-host configuration (testing/src/device_host.cpp) for one
// device: the store key, the device's secrets, the account's address and user digest, and the
// engine's wall clock in Unix seconds. A test appends its own lines after these.

#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::testing {

// None when the secrets cannot be encoded.
inline std::optional<std::string> device_host_config(const crypto::Key32& master,
                                                     const crypto::DeviceKeySet& keys,
                                                     const std::string& address,
                                                     const proto::Digest32& digest,
                                                     std::uint64_t time) {
  auto secrets = crypto::encode_device_secrets(keys);
  if (!secrets) return std::nullopt;
  return "master " + to_hex(master.view()) + "\n" + "secrets " + to_hex(*secrets) + "\n" +
         "address " + address + "\n" + "digest " + to_hex(digest) + "\n" + "time " +
         std::to_string(time) + "\n";
}

}  // namespace vantrel::testing
