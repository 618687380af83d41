#pragma once
// A contact's keys as the session keeps them: the identity key, the signed device list, the
// devices confirmed by the transparency log or the user, one pre-key bundle per device, an
// identity-key change awaiting the user, and the history of key changes. The operations that
// change an entry belong to the contact-key book; these are the records and their byte form.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/contact_card.hpp"

namespace vantrel::proto {

// A differing identity key seen in the directory; its bundles are not verified yet.
struct PendingKeyChange {
  AddressText address;  // the address the check was made for
  HybridPublicKey identity_key;
  DeviceList device_list;  // verified against `identity_key`
  PreKeyBundleList prekey_bundles;
  VANTREL_FIELDS(address, identity_key, device_list, prekey_bundles)
  friend bool operator==(const PendingKeyChange&, const PendingKeyChange&) = default;
};

namespace key_change {
struct DeviceAdded {
  DeviceId device{};
  std::uint64_t version = 0;  // of the list that added it
  VANTREL_FIELDS(device, version)
  friend bool operator==(const DeviceAdded&, const DeviceAdded&) = default;
};
struct DeviceRemoved {
  DeviceId device{};
  std::uint64_t version = 0;  // of the list that dropped it
  VANTREL_FIELDS(device, version)
  friend bool operator==(const DeviceRemoved&, const DeviceRemoved&) = default;
};
struct IdentityChanged {
  std::uint64_t version = 0;  // of the accepted pending list
  VANTREL_FIELDS(version)
  friend bool operator==(const IdentityChanged&, const IdentityChanged&) = default;
};
}  // namespace key_change

// One entry of the key history; the variant index is the stored index.
struct KeyChange {
  using DeviceAdded = key_change::DeviceAdded;
  using DeviceRemoved = key_change::DeviceRemoved;
  using IdentityChanged = key_change::IdentityChanged;
  std::variant<DeviceAdded, DeviceRemoved, IdentityChanged> value;
  VANTREL_FIELDS(value)
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

// Fields in their stored order.
struct ContactKeyEntry {
  AddressText address;  // the canonical text of the contact's address
  HybridPublicKey identity_key;
  Digest32 user_digest{};  // every list and bundle of the contact carries it
  DeviceList device_list;
  std::set<DeviceId> confirmed_devices;  // only these are addressed when sending
  DeviceList confirmed_device_list;
  std::map<DeviceId, PreKeyBundle> prekeys;  // at most one per device of the current list
  std::optional<std::uint64_t> kt_confirmed_at;
  std::optional<PendingKeyChange> pending_change;
  std::vector<KeyChange> key_changes;
  VANTREL_FIELDS(address, identity_key, user_digest, device_list, confirmed_devices,
                 confirmed_device_list, prekeys, kt_confirmed_at, pending_change, key_changes)
  friend bool operator==(const ContactKeyEntry&, const ContactKeyEntry&) = default;
};

}  // namespace vantrel::proto
