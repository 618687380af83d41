#pragma once
// The administrator device's side of the organisation keys: this device's organisation key in
// the account key store (the secure chip, or the account's software store behind the same
// interface), the organisation keys opened from the stored business state with it, and the
// enrolment link an owner or seat administrator hands to a member device.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::platform {

inline constexpr std::uint64_t kEnrollLinkLifetime = 1'209'600;       // 14 days
inline constexpr std::uint64_t kRotationGraceAfterRemoval = 259'200;  // 3 days
inline constexpr std::size_t kEnrollPolicyUrlInputMax = 256;

struct OrgDeviceKey {
  std::string name;  // "org-" and 24 lower-case hex digits of 12 random bytes
  std::unique_ptr<ChipKey> key;
};
// hardware_unavailable when the store is not available or cannot create the key; crypto_failed
// when no name can be drawn.
OrgResult<OrgDeviceKey> new_org_device_key(SecureChip& key_store);

// not_admin unless the state is an administrator's and its user is one of the record's
// administrators; hardware_unavailable when the device key does not open; the failures of
// open_from_p256_record.
OrgResult<OrgKeys> admin_signing_key(const proto::BusinessState& state, SecureChip& key_store);

// The organisation secret itself (to be sealed on to another administrator device): the
// failures of admin_signing_key.
OrgResult<proto::OrgSecret> admin_org_secret(const proto::BusinessState& state,
                                             SecureChip& key_store);
// The same for an administrator state whose last change was this administrator's own and
// removed its own entry (its approval completed its removal), so that it can still hand that
// record on to the others; not_admin for any other state without an own entry.
OrgResult<proto::OrgSecret> departed_admin_org_secret(const proto::BusinessState& state,
                                                      SecureChip& key_store);

// The organisation secret opened once for the steps of one command and held, in wiped memory,
// only as long as this object lives (never beyond the command). Each `open` answers the held
// secret while the state still names the same device key, organisation and sealed secret it was
// opened from; a state whose seal changed (a rotation re-seals the secret) opens it again. The
// failures are admin_org_secret's, and a failure holds nothing.
class HeldOrgSecret {
 public:
  OrgResult<const proto::OrgSecret*> open(const proto::BusinessState& state, SecureChip& key_store);

 private:
  struct Held {
    proto::ChipKeyName chip_key_name;
    proto::Digest32 org_id;
    proto::ChipEnvelope seal;
    proto::OrgSecret secret;
  };
  std::optional<Held> held_;
};

// The organisation secret, its keys and this administrator's own organisation key (the one its
// statements and approvals are signed with), opened with one opening of the device key: the
// failures of admin_signing_key, and crypto_failed when the own key's seal does not open.
struct AdminDeviceKeys {
  proto::OrgSecret secret;
  OrgKeys org;
  crypto::IdentityKey own;
};
OrgResult<AdminDeviceKeys> admin_device_keys(const proto::BusinessState& state,
                                             SecureChip& key_store);

struct OrgEnrollLinkText {
  std::string text;
  std::uint64_t expires_at = 0;
};
// not_admin unless an owner or seat administrator; rotation_required from 3 days after an
// administrator was removed until the keys are rotated; the failures of admin_signing_key;
// invalid_settings unless the URL, trimmed and without trailing '/', is 1 to 256 bytes and
// begins "https://" or "http://"; the link's own address rule (invalid_settings) and internal.
OrgResult<OrgEnrollLinkText> build_org_enroll_link(const proto::BusinessState& state,
                                                   SecureChip& key_store,
                                                   std::string_view policy_url, std::uint64_t now);

}  // namespace vantrel::platform
