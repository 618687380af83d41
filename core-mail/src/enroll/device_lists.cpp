/*
 * Turns a device list and its prekey bundles into peers that can be addressed, and guards the two
 * changes a device makes to its own standing: signing a list without one device and swapping in
 * rotated keys. The verified path checks signature and version before it builds peers; the plain
 * one trusts its caller to have checked the list, though it still verifies each bundle it
 * attaches.
 */
#include "vantrel/mail/enroll/device_lists.hpp"

#include <algorithm>
#include <limits>

#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::mail {

namespace {

crypto::EnrollError list_error(std::uint8_t code) { return crypto::EnrollError{code}; }

}  // namespace

std::vector<DevicePeer> own_device_peers(const proto::DeviceList& list,
                                         const std::vector<proto::PreKeyBundle>& bundles) {
  std::vector<DevicePeer> peers;
  peers.reserve(list.devices.size());
  for (const proto::DeviceListEntry& entry : list.devices) {
    auto key = crypto::hybrid_public_key_from_bytes(proto::ByteView(entry.identity_key.bytes));
    // An entry whose key bytes do not parse is left out, so the result can be shorter than the
    // list and must not be matched to it by index.
    if (!key) continue;
    DevicePeer peer{*key, list.fp_digest, entry.device_id, entry.dh_identity, std::nullopt};
    for (const proto::PreKeyBundle& b : bundles) {
      if (b.device_id != entry.device_id) continue;
      // The comparison is with a bundle that already verified, so a newer one that fails
      // verification cannot displace it. With valid bundles made at 5, 9 and 9, the third is kept.
      // A peer with no valid bundle stays in the result with an empty one.
      if (peer.bundle && b.created_at < peer.bundle->created_at) continue;
      if (!crypto::verify_prekey_bundle(b, *key, list.fp_digest)) continue;
      peer.bundle = b;  // equal times: the later one
    }
    peers.push_back(std::move(peer));
  }
  return peers;
}

std::expected<std::vector<DevicePeer>, proto::DeviceStatementError> verified_own_device_peers(
    const proto::DeviceList& list, const std::vector<proto::PreKeyBundle>& bundles,
    const proto::HybridPublicKey& identity_key, const proto::Digest32& fp_digest,
    std::optional<std::uint64_t> held_version) {
  // The held list itself may come back: only a lower version is stale here (the verification's
  // own version test refuses an equal one).
  if (auto v = crypto::verify_device_list(list, identity_key, fp_digest, std::nullopt); !v) {
    return std::unexpected(v.error());
  }
  // With 7 held, a list at version 7 passes and one at 6 is stale. With nothing held, the version
  // is not compared here.
  if (held_version && list.version < *held_version) {
    return std::unexpected(proto::DeviceStatementError::stale(*held_version, list.version));
  }
  return own_device_peers(list, bundles);
}

std::expected<proto::DeviceList, crypto::EnrollError> remove_device_entry(
    const crypto::IdentityKey& identity, const std::string& handle, const proto::DeviceList& list,
    const proto::DeviceId& device_id, std::uint64_t now) {
  const auto& devices = list.devices;
  const bool listed = std::any_of(devices.begin(), devices.end(),
                                  [&](const auto& e) { return e.device_id == device_id; });
  // The only device left cannot be removed, and an unknown id is an error rather than a new
  // version with the same entries.
  if (!listed || devices.size() < 2)
    return std::unexpected(list_error(crypto::EnrollError::kVerifyFailed));
  std::vector<proto::DeviceListEntry> kept;
  for (const auto& e : devices)
    if (e.device_id != device_id) kept.push_back(e);
  // Checked before the increment below, which would wrap to 0 and make the new list look older
  // than those before it.
  if (list.version == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(list_error(crypto::EnrollError::kVerifyFailed));
  const proto::Digest32 fp = crypto::user_fp_digest(identity.public_key(), handle);
  auto entries = proto::DeviceEntries::from(std::move(kept));
  if (!entries) return std::unexpected(list_error(crypto::EnrollError::kTooManyDevices));
  auto signed_list =
      crypto::sign_device_list(identity, fp, list.version + 1, now, std::move(*entries));
  if (!signed_list) return std::unexpected(list_error(crypto::EnrollError::kCryptoFailed));
  return std::move(*signed_list);
}

std::expected<std::vector<proto::DeviceId>, proto::LengthError> bounded_device_ids(
    std::vector<proto::DeviceId> ids) {
  if (ids.size() > proto::kDeviceListMaxDevices) {
    return std::unexpected(proto::LengthError{ids.size(), proto::kDeviceListMaxDevices});
  }
  return ids;
}

rt::awaitable<std::expected<void, RotatedKeysRefused>> install_rotated_keys(
    EngineHandle engine, crypto::DeviceKeySet keys) {
  auto offered = std::make_shared<const crypto::DeviceKeySet>(std::move(keys));
  const auto current = co_await engine->key_set.get();
  if (!current) co_return std::unexpected(RotatedKeysRefused{});
  const proto::DeviceId a = crypto::device_id(*current), b = crypto::device_id(*offered);
  const auto dh_a = crypto::x25519_public_key(current->identity_dh_secret.view());
  const auto dh_b = crypto::x25519_public_key(offered->identity_dh_secret.view());
  // Both compared, whatever the first gave.
  const bool same_id = crypto::constant_time_eq(a, b);
  const bool same_dh = crypto::constant_time_eq(dh_a, dh_b);
  // New keys may replace the current ones only when device id and DH key are unchanged, since the
  // device list entry names both. An engine with no key set has nothing to compare with and
  // refuses too.
  if (!(same_id && same_dh)) co_return std::unexpected(RotatedKeysRefused{});
  co_await engine->key_set.set(std::move(offered));
  co_return std::expected<void, RotatedKeysRefused>{};
}

}  // namespace vantrel::mail
