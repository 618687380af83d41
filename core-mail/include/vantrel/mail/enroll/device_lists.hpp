#pragma once
// Operations on an account's own signed device list outside enrolment: the peers of its devices
// with their newest verified bundles, a removal signed afresh, the bound of a list of device
// ids, and the installation of a device's rotated key set into the engine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/device/enrollment.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {

// One usable device of a list.
struct DevicePeer {
  proto::HybridPublicKey key;   // parsed
  proto::Digest32 fp_digest{};  // the list's
  proto::DeviceId device_id{};
  proto::X25519PublicKey dh_identity;
  std::optional<proto::PreKeyBundle> bundle;
  friend bool operator==(const DevicePeer&, const DevicePeer&) = default;
};

// One peer per entry whose key parses, in the list's order (the own device too). A device's
// bundle is, among the bundles of its id that verify under the entry's key over the list's
// digest, the one created last; on equal times the later in `bundles`.
std::vector<DevicePeer> own_device_peers(const proto::DeviceList& list,
                                         const std::vector<proto::PreKeyBundle>& bundles);

// The same for a list fetched again: the list must first verify under the account's identity
// key and digest (the verification's error otherwise), at no version below the one held (Stale;
// the held version itself passes).
std::expected<std::vector<DevicePeer>, proto::DeviceStatementError> verified_own_device_peers(
    const proto::DeviceList& list, const std::vector<proto::PreKeyBundle>& bundles,
    const proto::HybridPublicKey& identity_key, const proto::Digest32& fp_digest,
    std::optional<std::uint64_t> held_version);

// The list without every entry of `device_id`, version + 1, signed at `now` over the account's
// digest. VerifyFailed for an id not listed, a list of one entry (the last device stays) or a
// version at its top; TooManyDevices over 16 entries; CryptoFailed when signing fails.
std::expected<proto::DeviceList, crypto::EnrollError> remove_device_entry(
    const crypto::IdentityKey& identity, const std::string& handle, const proto::DeviceList& list,
    const proto::DeviceId& device_id, std::uint64_t now);

// The ids unchanged, or LengthError{len, 16} for more than 16.
std::expected<std::vector<proto::DeviceId>, proto::LengthError> bounded_device_ids(
    std::vector<proto::DeviceId> ids);

// Why a rotated key set was refused: it belongs to another device (4).
struct RotatedKeysRefused {
  std::uint8_t code = 4;
  friend bool operator==(const RotatedKeysRefused&, const RotatedKeysRefused&) = default;
};

// Swaps `keys` into the engine's key set slot when its device id and X25519 identity key equal
// the current set's (compared in constant time); otherwise refuses and drops the offered keys,
// which wipe themselves. Both compared values are the same for every rotation of one device.
rt::awaitable<std::expected<void, RotatedKeysRefused>> install_rotated_keys(
    EngineHandle engine, crypto::DeviceKeySet keys);

}  // namespace vantrel::mail
