/*
 * Gives a device its id by cutting a labelled BLAKE3 derivation of its hybrid public key to the
 * id's length.
 */
#include "vantrel/crypto/device_keys.hpp"

#include <algorithm>

#include "vantrel/crypto/blake3.hpp"

namespace vantrel::crypto {

proto::DeviceId device_id_of_key(const proto::HybridPublicKey& key) noexcept {
  const Key32 d = blake3_derive_key(kDeviceIdLabel, key.view());
  proto::DeviceId id{};
  std::copy_n(d.data(), id.size(), id.begin());
  return id;
}

}  // namespace vantrel::crypto
