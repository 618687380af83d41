/*
 * Gives an administrator's device access to the organisation secret and to the keys and enrolment
 * links made from it. own_admin first confirms that the local state is an administrator's and is
 * still listed in the organisation; then the chip key named in the state unseals the secret. An
 * administrator who is no longer listed has a separate, narrower way in. HeldOrgSecret keeps one
 * opened secret, so repeated calls with an unchanged seal do not go back to the chip.
 */
#include "vantrel/platform/org_admin_keys.hpp"

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/org/enroll_link.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::platform {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> admin_fail(ErrorKind k) { return std::unexpected(k); }

// Stops at the maximum instead of wrapping round to an early time. With a = max - 2 and b = 5, a
// is above max - 5, so the result is max; subtracting b from max cannot itself overflow.
std::uint64_t enroll_add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The administrator state and its own entry, or not_admin.
struct OwnAdmin {
  const proto::AdminState* state = nullptr;
  const proto::OrgAdmin* entry = nullptr;
};
// The returned pointers refer into s, so they are good only while s lives unchanged.
OrgResult<OwnAdmin> own_admin(const proto::BusinessState& s) {
  if (!s.org) return admin_fail(ErrorKind::NotAdmin);
  const auto* admin = std::get_if<proto::AdminState>(&*s.org);
  if (admin == nullptr) return admin_fail(ErrorKind::NotAdmin);
  const proto::OrgAdmin* entry = proto::find_org_admin(admin->org, admin->user_id.view());
  if (entry == nullptr) return admin_fail(ErrorKind::NotAdmin);
  return OwnAdmin{admin, entry};
}

}  // namespace

OrgResult<OrgDeviceKey> new_org_device_key(SecureChip& key_store) {
  if (!key_store.available()) return admin_fail(ErrorKind::HardwareUnavailable);
  std::array<std::uint8_t, 12> id{};
  if (!crypto::random_fill(id)) return admin_fail(ErrorKind::CryptoFailed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "org-";
  // Twelve bytes become 24 hex digits, high half first, so 0xA7 adds "a7" and the whole name has
  // 28 characters.
  for (std::uint8_t b : id) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0x0F]);
  }
  auto key = key_store.create_key(name);
  if (!key) return admin_fail(ErrorKind::HardwareUnavailable);
  return OrgDeviceKey{std::move(name), std::move(*key)};
}

namespace {

// The organisation secret opened with this device's key; the opened device key stays with the
// caller for a further envelope.
struct OpenedSecret {
  std::unique_ptr<ChipKey> device_key;
  proto::OrgSecret secret;
};
// Reads only own.state, because departed_admin_org_secret passes a null entry.
OrgResult<OpenedSecret> open_org_secret(const OwnAdmin& own, SecureChip& key_store) {
  auto key = key_store.open_key(own.state->chip_key_name.view());
  if (!key) return admin_fail(ErrorKind::HardwareUnavailable);
  auto secret = open_from_p256_record(**key, own.state->org.org_id, own.state->org_secret_seal);
  if (!secret) return admin_fail(secret.error());
  return OpenedSecret{std::move(*key), std::move(*secret)};
}

}  // namespace

OrgResult<proto::OrgSecret> admin_org_secret(const proto::BusinessState& state,
                                             SecureChip& key_store) {
  auto own = own_admin(state);
  if (!own) return admin_fail(own.error());
  auto opened = open_org_secret(*own, key_store);
  if (!opened) return admin_fail(opened.error());
  return std::move(opened->secret);
}

OrgResult<proto::OrgSecret> departed_admin_org_secret(const proto::BusinessState& state,
                                                      SecureChip& key_store) {
  const auto* admin = state.org ? std::get_if<proto::AdminState>(&*state.org) : nullptr;
  // The caller must be missing from the list, and the last change must carry their own id. Since
  // own_admin demands the opposite, this function and admin_org_secret cannot both succeed for one
  // state.
  if (admin == nullptr || proto::find_org_admin(admin->org, admin->user_id.view()) != nullptr ||
      admin->org.changed_by.view() != admin->user_id.view()) {
    return admin_fail(ErrorKind::NotAdmin);
  }
  auto opened = open_org_secret(OwnAdmin{admin, nullptr}, key_store);
  if (!opened) return admin_fail(opened.error());
  return std::move(opened->secret);
}

// Membership is checked on every call, so a held secret does not outlast removal from the list.
// The returned pointer belongs to this object and dies when a later call replaces the held secret.
OrgResult<const proto::OrgSecret*> HeldOrgSecret::open(const proto::BusinessState& state,
                                                       SecureChip& key_store) {
  auto own = own_admin(state);
  if (!own) return admin_fail(own.error());
  const proto::AdminState& admin = *own->state;
  // All three values must match. A secret that was sealed again has a different seal and is opened
  // anew.
  if (held_ && held_->seal == admin.org_secret_seal && held_->org_id == admin.org.org_id &&
      held_->chip_key_name == admin.chip_key_name)
    return &held_->secret;
  // Dropped before the new attempt, so a failed open leaves nothing held instead of an outdated
  // secret.
  held_.reset();
  auto opened = open_org_secret(*own, key_store);
  if (!opened) return admin_fail(opened.error());
  held_.emplace(Held{admin.chip_key_name, admin.org.org_id, admin.org_secret_seal,
                     std::move(opened->secret)});
  return &held_->secret;
}

OrgResult<OrgKeys> admin_signing_key(const proto::BusinessState& state, SecureChip& key_store) {
  auto secret = admin_org_secret(state, key_store);
  if (!secret) return admin_fail(secret.error());
  return org_keys_from_secret(*secret);
}

OrgResult<AdminDeviceKeys> admin_device_keys(const proto::BusinessState& state,
                                             SecureChip& key_store) {
  auto own = own_admin(state);
  if (!own) return admin_fail(own.error());
  auto opened = open_org_secret(*own, key_store);
  if (!opened) return admin_fail(opened.error());
  // Reuses the device key that opened the secret, which saves opening it by name a second time.
  auto admin_key =
      org_key_decrypt(*opened->device_key, own->state->org.org_id, own->state->admin_key_seal);
  if (!admin_key) return admin_fail(admin_key.error());
  // Must come before the secret is moved into the result below.
  OrgKeys keys = org_keys_from_secret(opened->secret);
  return AdminDeviceKeys{std::move(opened->secret), std::move(keys), std::move(*admin_key)};
}

OrgResult<OrgEnrollLinkText> build_org_enroll_link(const proto::BusinessState& state,
                                                   SecureChip& key_store,
                                                   std::string_view policy_url, std::uint64_t now) {
  auto own = own_admin(state);
  if (!own) return admin_fail(own.error());
  if (own->entry->role != proto::AdminRole::Owner &&
      own->entry->role != proto::AdminRole::SeatAdmin)
    return admin_fail(ErrorKind::NotAdmin);
  // Zero means that no rotation is due. Otherwise links stop at due_since plus the grace period,
  // that moment included: with due_since 1000 and, say, a grace of 500, now = 1499 passes and 1500
  // gives RotationRequired.
  const std::uint64_t removed = own->state->org.rotation.due_since;
  if (removed != 0 && now >= enroll_add_saturating(removed, kRotationGraceAfterRemoval))
    return admin_fail(ErrorKind::RotationRequired);
  auto keys = admin_signing_key(state, key_store);
  if (!keys) return admin_fail(keys.error());

  std::string_view url = proto::trim_white_space(policy_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty() || url.size() > kEnrollPolicyUrlInputMax ||
      !(url.starts_with("https://") || url.starts_with("http://")))
    return admin_fail(ErrorKind::InvalidSettings);
  // The link field has its own capacity, checked apart from the input limit above.
  auto bounded = proto::BoundedString<proto::kEnrollPolicyUrlMax>::copy(url);
  if (!bounded) return admin_fail(ErrorKind::InvalidSettings);

  proto::EnrollLink link;
  link.org_id = own->state->org.org_id;
  link.shared_key = proto::WipedArray<32>(keys->shared_key.view());
  link.policy_url = std::move(*bounded);
  link.expires_at = enroll_add_saturating(now, kEnrollLinkLifetime);
  auto text = crypto::enroll_link_build(link);
  if (!text) {
    // Invalid points at the settings given by the caller; other kinds are reported as Internal.
    return admin_fail(text.error().kind == crypto::PolicyErrorKind::Invalid
                          ? ErrorKind::InvalidSettings
                          : ErrorKind::Internal);
  }
  return OrgEnrollLinkText{std::move(*text), link.expires_at};
}

}  // namespace vantrel::platform
