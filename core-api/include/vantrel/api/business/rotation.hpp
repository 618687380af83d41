#pragma once
// An administrator device's side of an organisation key rotation once it is approved: the next
// key material, the rotation record signed by the organisation key and sealed under the outgoing
// shared key (only with two valid approvals of the record's approver keys), one slot per member
// device carrying the new shared key, and the publications that put them at the policy service.
//
// Every publication is built before the first request leaves, so no key is held across a wait; the
// service keeps slots per device, so a failed run is simply published again from the start.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/org/org_rekey.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/org_secret.hpp"
#include "vantrel/proto/org/policy_service.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::business {

inline constexpr std::size_t kRotationChunkSlots = 200;

// The next key material: the organisation seed and the sponsorship key kept, a new signing seed
// and new shared and second keys. crypto_failed.
KindResult<proto::OrgSecret> org_key_part(const proto::OrgSecret& current);

// True when `next` keeps the organisation seed and the sponsorship key of `current` and its keys
// match the rotation's commitments (for its organisation and epoch) and its new signing key.
bool next_secret_fits(const proto::OrgSecret& current, const proto::OrgSecret& next,
                      const proto::KeyRotation& rotation);

// What the rotation record says beside its proposal.
struct RotationRecordFields {
  std::string_view org_name;
  std::uint64_t anchor_version = 0;
  std::uint64_t issued_at = 0;
};

// The record of an approved proposal: verification_failed unless the proposal passes its check
// and at least two distinct keys of `approver_keys` approved it validly (only those approvals are
// kept); then signed with the organisation identity key and sealed under the outgoing shared key
// (internal on failure).
KindResult<proto::SealedOrgRecord> seal_approved_rotation(
    const proto::RekeyProposal& proposal, std::span<const proto::RekeyApproval> approvals,
    std::span<const proto::HybridPublicKey> approver_keys, const RotationRecordFields& fields,
    const crypto::IdentityKey& org_key, crypto::KeyView previous_shared_key);

// One slot per device, addressed as the device names it from the outgoing shared key and sealed
// to its X25519 key and ML-KEM pre-key; internal when a slot cannot be sealed or written.
KindResult<std::vector<proto::DeviceSlot>> rekey_device_slots(
    const proto::RekeyProposal& proposal, std::span<const crypto::RekeyRecipient> devices,
    crypto::KeyView previous_shared_key, crypto::KeyView new_shared_key);

// The sealed record with its slots in chunks of at most 200 (one chunk without slots when there
// are none), each under a statement signed with the administrator's key at `time` and binding the
// record, the members' access value and its slots; internal when one cannot be built.
KindResult<std::vector<proto::RotationPublication>> rotation_publications(
    const crypto::IdentityKey& admin_key, crypto::KeyView previous_shared_key,
    const proto::SealedOrgRecord& sealed_rekey, std::vector<proto::DeviceSlot> slots,
    std::uint64_t time);

// Sends the chunks in order; the first that fails ends the run with policy_service_error_code's
// kind. Answers the number of chunks sent.
rt::awaitable<KindResult<std::size_t>> publish_rotation(
    net::PolicyClient client, std::vector<proto::RotationPublication> chunks);

// The publications of the rotation this device completed: the sealed record and the outgoing
// shared key the rotation state keeps, one slot per device of `devices` carrying the new shared
// key, signed with the administrator's own key at `time`. not_admin; not_found unless the record's
// rotation in force was completed here (its sealed record kept); the failures of opening the
// keys; internal.
KindResult<std::vector<proto::RotationPublication>> approved_rotation_publications(
    const proto::BusinessState& state, platform::SecureChip& key_store,
    std::span<const crypto::RekeyRecipient> devices, std::uint64_t time);

// One person a published rotation is sealed for: an active member with a user id, or an
// administrator (with its address, empty when it has none).
struct RotationRecipient {
  std::string user_id;
  std::string address;
  friend bool operator==(const RotationRecipient&, const RotationRecipient&) = default;
};
// Every active member with a user id in member order, then every administrator not named yet in
// administrator order: each user once.
std::vector<RotationRecipient> rotation_recipients(const proto::OrgRecord& record);

// The devices a rotation is sealed to, and how many were passed over.
struct RotationDevices {
  std::vector<crypto::RekeyRecipient> devices;
  std::uint64_t skipped = 0;  // saturating
};
// Adds the devices of one directory answer in its order: a device under a wipe order, or without
// a pre-key entry of its own whose ML-KEM key is valid, is only counted as skipped.
void add_rotation_devices(RotationDevices& out, const proto::LookupAnswer& answer,
                          std::span<const proto::DeviceId> wiped);

// What a publication of the rotation in force reached.
struct PublishedRotation {
  std::uint64_t epoch = 0;
  std::uint64_t devices = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const PublishedRotation&, const PublishedRotation&) = default;
};

// Publishes the rotation this device completed to every device of its recipients: one directory
// lookup at a time (a user id that does not read or a failed lookup costs only that user's
// devices), then not_admin unless an administrator allowed to publish, the slots and their chunks
// (approved_rotation_publications' refusals), each chunk sent in order (a refusal ends the run
// with policy_service_error_code's kind; the service keeps what it accepted, so a later run
// starts again from the first chunk), then the policy published again (a refusal as
// server_rejected counts as done). Logs "org_rekey_published" with the epoch and the counts.
rt::awaitable<KindResult<PublishedRotation>> publish_approved_rotation(
    const proto::BusinessState& state, platform::SecureChip& key_store,
    net::DirectoryClient directory, net::PolicyClient policy, std::uint64_t time);

// "vantrel-org-rekey:" for the other administrator devices once this device holds the rotated
// record: the new epoch, the new secret's envelope for every administrator and the record sealed
// with the new second key. not_admin unless an administrator with an own entry; not_found unless
// the record's last rotation is the one in force; the failures of opening the keys; internal.
KindResult<std::string> rekey_text(const proto::BusinessState& state,
                                   platform::SecureChip& key_store);

// Another administrator device moves to the rotation of a rekey text; the new epoch. not_admin;
// invalid_link; verification_failed (another organisation, an epoch more than one ahead, no
// envelope for this user, a secret that changes the organisation seed or sponsorship key or does
// not match the record's commitments and signing key, a record that does not open or whose
// rotation is not approved by two of the held record's approver keys); sync_stale (not ahead of
// the held epoch); hardware_unavailable. The state changes only when every check has passed.
KindResult<std::uint64_t> import_rekey(proto::BusinessState& state, platform::SecureChip& key_store,
                                       std::string_view text);

}  // namespace vantrel::api::business
