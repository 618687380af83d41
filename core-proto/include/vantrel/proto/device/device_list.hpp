#pragma once
// The device records an account publishes: one entry per device, the signed device list, and a
// device's signed pre-key bundle. Signing and verification are in core-crypto
// (vantrel/crypto/device/device_list.hpp); the signing bytes are built here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kAttestationMaxLen = 4096;
inline constexpr std::size_t kDeviceListMaxDevices = 16;
inline constexpr std::size_t kPreKeyBundleListMax = 16;

inline constexpr std::string_view kDeviceListLabel = "vantrel/v1/device-list";
inline constexpr std::string_view kPreKeysLabel = "vantrel/v1/prekeys";

// One device of an account. The reader checks only the form: that `device_id` belongs to
// `identity_key` is verified with the list.
struct DeviceListEntry {
  DeviceId device_id{};
  HybridPublicKey identity_key;
  X25519PublicKey dh_identity;  // the device's X25519 identity public key
  DeviceKind kind = DeviceKind::Desktop;
  Platform platform = Platform::Windows;
  std::uint64_t added_at = 0;  // Unix seconds when the device's key set was made
  std::optional<BoundedBytes<kAttestationMaxLen>>
      attestation;  // opaque DER, when the device has one
  VANTREL_FIELDS(device_id, identity_key, dh_identity, kind, platform, added_at, attestation)
  friend bool operator==(const DeviceListEntry&, const DeviceListEntry&) = default;
};

using DeviceEntries = BoundedList<DeviceListEntry, kDeviceListMaxDevices>;

// The account's devices, signed by its root identity key; `version` starts at 1 and only grows.
struct DeviceList {
  Digest32 fp_digest{};  // the account's user digest
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;  // Unix seconds at signing
  DeviceEntries devices;
  HybridSignature signature;
  VANTREL_FIELDS(fp_digest, version, issued_at, devices, signature)
  friend bool operator==(const DeviceList&, const DeviceList&) = default;
};

// One device's current pre-keys, signed by that device's identity key.
struct PreKeyBundle {
  Digest32 fp_digest{};
  DeviceId device_id{};
  X25519PublicKey signed_prekey;
  std::uint32_t signed_prekey_id = 0;
  KemPublicKey kem_prekey;
  std::uint32_t kem_prekey_id = 0;
  std::uint64_t created_at = 0;  // Unix seconds at signing
  HybridSignature signature;
  VANTREL_FIELDS(fp_digest, device_id, signed_prekey, signed_prekey_id, kem_prekey, kem_prekey_id,
                 created_at, signature)
  friend bool operator==(const PreKeyBundle&, const PreKeyBundle&) = default;
};

// The bundles of a lookup answer, one per device.
using PreKeyBundleList = BoundedList<PreKeyBundle, kPreKeyBundleListMax>;

// The failures of device-list and pre-key-bundle statements; the order is the variant number.
struct DeviceStatementError {
  enum class Kind : std::uint8_t {
    BadSignature = 0,
    Stale = 1,  // carries the held version (`known`) and the list's (`got`)
    WrongAccount = 2,
    DeviceIdMismatch = 3,
    DuplicateDevice = 4,
    InvalidKey = 5,
    Internal = 6,
  };
  Kind kind = Kind::Internal;
  std::uint64_t known = 0;
  std::uint64_t got = 0;

  static DeviceStatementError of(Kind k) noexcept { return DeviceStatementError{k}; }
  static DeviceStatementError stale(std::uint64_t known, std::uint64_t got) noexcept {
    return DeviceStatementError{Kind::Stale, known, got};
  }
  friend bool operator==(const DeviceStatementError&, const DeviceStatementError&) = default;
};

std::string_view device_statement_error_name(DeviceStatementError::Kind k) noexcept;

// "vantrel/v1/prekeys" then every field of the bundle but the signature.
std::expected<Bytes, DeviceStatementError> prekey_signing_bytes(const PreKeyBundle& bundle);
// "vantrel/v1/device-list" then fp_digest, version, issued_at and devices.
std::expected<Bytes, DeviceStatementError> device_list_signing_bytes(const DeviceList& list);
// The whole list as on the wire (no version envelope), signature last.
Bytes encode_signed_device_list(const DeviceList& list);

}  // namespace vantrel::proto
