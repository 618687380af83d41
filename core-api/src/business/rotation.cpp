/*
 * Carries an organisation from one key epoch to the next. org_key_part makes the next secret,
 * seal_approved_rotation turns enough admin approvals into a sealed record, and
 * publish_approved_rotation looks up devices, seals the new shared key to them and sends the
 * result in chunks. Other admins take over through text: rekey_text writes it and import_rekey
 * checks it against the record and secret they already hold. The epoch, the outgoing shared key
 * and the approver keys tie these steps together, and only import_rekey changes the state, as its
 * last act.
 */
#include "vantrel/api/business/rotation.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/business/distribute.hpp"
#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/primitives/mlkem.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> rotation_fail(ErrorKind k) { return std::unexpected(k); }

constexpr std::string_view kPublishTarget = "vantrel::api::business::rotation";

}  // namespace

// Replaces the signing seed, the shared key and the second key with fresh random ones, and carries
// org_seed and sponsorship_key over. next_secret_fits demands exactly this split, so a change to
// what is carried over must be made in both places. If any of the three generators fails, no
// partial secret is returned.
KindResult<proto::OrgSecret> org_key_part(const proto::OrgSecret& current) {
  auto signing_key = crypto::generate_identity_key();
  auto shared = crypto::random_key32();
  auto second = crypto::random_key32();
  if (!signing_key || !shared || !second) return rotation_fail(ErrorKind::CryptoFailed);
  proto::OrgSecret next;
  next.org_seed = current.org_seed;
  next.signing_seed.bytes = proto::WipedArray<proto::kOrgSeedLen>(signing_key->seeds().view());
  next.shared_key = proto::WipedArray<32>(shared->view());
  next.sponsorship_key = current.sponsorship_key;
  next.second_key = proto::WipedArray<32>(second->view());
  return next;
}

// Checks that a received secret is the one the rotation announced: the carried parts equal the
// current ones, the rebuilt signing key is new_key, and both symmetric keys match their
// commitments. The commitments take the organisation id and epoch as input, so they are recomputed
// here with the values of this rotation.
bool next_secret_fits(const proto::OrgSecret& current, const proto::OrgSecret& next,
                      const proto::KeyRotation& rotation) {
  const auto same = [](auto a, auto b) {
    // The size is compared first, so the constant-time comparison only sees inputs of equal
    // length.
    return a.size() == b.size() && crypto::constant_time_eq(a, b);
  };
  const platform::OrgKeys keys = platform::org_keys_from_secret(next);
  return same(current.org_seed.bytes.view(), next.org_seed.bytes.view()) &&
         same(current.sponsorship_key.view(), next.sponsorship_key.view()) &&
         keys.signing_key.public_key() == rotation.new_key &&
         same(proto::ByteView(crypto::shared_key_commit(rotation.org_id, rotation.epoch,
                                                        keys.shared_key.view())),
              proto::ByteView(rotation.commit_a)) &&
         same(proto::ByteView(crypto::second_key_commit(rotation.org_id, rotation.epoch,
                                                        keys.second_key.view())),
              proto::ByteView(rotation.commit_b));
}

// Filters the approvals, puts the kept ones into a record with the proposal, signs that with
// org_key and seals it under the previous shared key, which is what holders of the old epoch have.
// The proposal is checked before any approval is counted against it.
KindResult<proto::SealedOrgRecord> seal_approved_rotation(
    const proto::RekeyProposal& proposal, std::span<const proto::RekeyApproval> approvals,
    std::span<const proto::HybridPublicKey> approver_keys, const RotationRecordFields& fields,
    const crypto::IdentityKey& org_key, crypto::KeyView previous_shared_key) {
  if (!crypto::check_rekey_proposal(proposal)) return rotation_fail(ErrorKind::VerificationFailed);
  // Only valid approvals of listed keys, each key once.
  std::vector<proto::RekeyApproval> kept;
  for (const auto& approval : approvals) {
    const bool listed = std::find(approver_keys.begin(), approver_keys.end(),
                                  *approval.admin_key) != approver_keys.end();
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
      return *k.admin_key == *approval.admin_key;
    });
    if (listed && !repeated && crypto::verify_rekey_approval(approval, proposal))
      kept.push_back(approval);
  }
  // The count is of distinct approver keys, not of approvals handed in: two valid approvals by the
  // same key leave one entry in kept, and the rotation is refused.
  if (kept.size() < 2) return rotation_fail(ErrorKind::VerificationFailed);
  proto::RekeyRecord record;
  record.proposal = proposal;
  record.issued_at = fields.issued_at;
  auto name = proto::BoundedString<proto::kRekeyOrgNameMax>::copy(fields.org_name);
  // The bounded copies refuse a name or an approval list over its limit, and that ends in Internal
  // rather than a shortened record.
  auto list =
      proto::BoundedList<proto::RekeyApproval, proto::kRekeyApprovalsMax>::from(std::move(kept));
  if (!name || !list) return rotation_fail(ErrorKind::Internal);
  record.org_name = std::move(*name);
  record.anchor_version = fields.anchor_version;
  record.approvals = std::move(*list);
  auto signed_rekey = crypto::sign_rekey(org_key, std::move(record));
  if (!signed_rekey) return rotation_fail(ErrorKind::Internal);
  auto sealed = crypto::seal_rekey(previous_shared_key, *signed_rekey);
  if (!sealed) return rotation_fail(ErrorKind::Internal);
  return std::move(*sealed);
}

// Seals the new shared key to each device and returns the slots in the order of the devices. It is
// all or nothing: one device that cannot be sealed fails the whole call, which is why
// add_rotation_devices leaves out unusable keys beforehand.
KindResult<std::vector<proto::DeviceSlot>> rekey_device_slots(
    const proto::RekeyProposal& proposal, std::span<const crypto::RekeyRecipient> devices,
    crypto::KeyView previous_shared_key, crypto::KeyView new_shared_key) {
  std::vector<proto::DeviceSlot> slots;
  slots.reserve(devices.size());
  for (const auto& device : devices) {
    auto slot = crypto::seal_rekey_slot(proposal, device, new_shared_key);
    if (!slot) return rotation_fail(ErrorKind::Internal);
    auto encoded = proto::encode_rekey_slot(*slot);
    if (!encoded) return rotation_fail(ErrorKind::Internal);
    auto bytes = proto::BoundedBytes<proto::kDeviceSlotMax>::from(std::move(*encoded));
    if (!bytes) return rotation_fail(ErrorKind::Internal);
    // The slot id is derived from the previous shared key, not the new one, so a device can work
    // out which slot is its own before it has opened it.
    slots.push_back(proto::DeviceSlot{
        crypto::rekey_slot_id(previous_shared_key, proposal.org_id, device.device_id),
        std::move(*bytes)});
  }
  return slots;
}

// Splits the slots into chunks of at most kRotationChunkSlots, each a publication of its own that
// carries the same sealed record. For a chunk size of C, 2C + 1 slots give three publications, and
// C slots give one.
KindResult<std::vector<proto::RotationPublication>> rotation_publications(
    const crypto::IdentityKey& admin_key, crypto::KeyView previous_shared_key,
    const proto::SealedOrgRecord& sealed_rekey, std::vector<proto::DeviceSlot> slots,
    std::uint64_t time) {
  std::vector<proto::RotationPublication> chunks;
  std::size_t at = 0;
  // The test comes at the end so that an empty slot list still yields one publication, which
  // carries the sealed record without slots.
  do {
    const std::size_t end = std::min(slots.size(), at + kRotationChunkSlots);
    std::vector<proto::DeviceSlot> chunk(std::make_move_iterator(slots.begin() + at),
                                         std::make_move_iterator(slots.begin() + end));
    auto publication = crypto::rotation_access(admin_key, previous_shared_key, sealed_rekey,
                                               std::move(chunk), time);
    if (!publication) return rotation_fail(ErrorKind::Internal);
    chunks.push_back(std::move(*publication));
    at = end;
  } while (at < slots.size());
  return chunks;
}

// Sends the chunks one after another and stops at the first failure. Chunks sent before it stay
// sent, and the caller gets the error, not the count.
rt::awaitable<KindResult<std::size_t>> publish_rotation(
    net::PolicyClient client, std::vector<proto::RotationPublication> chunks) {
  std::size_t sent = 0;
  for (auto& chunk : chunks) {
    auto put = co_await net::publish_rekey(client, std::move(chunk));
    if (!put) co_return rotation_fail(net::policy_service_error_code(put.error()));
    ++sent;
  }
  co_return sent;
}

// Rebuilds the publications from the progress kept in the record, without sending them. The sealed
// record is reused as stored, while the device slots are sealed anew for the devices passed in.
KindResult<std::vector<proto::RotationPublication>> approved_rotation_publications(
    const proto::BusinessState& state, platform::SecureChip& key_store,
    std::span<const crypto::RekeyRecipient> devices, std::uint64_t time) {
  auto own = own_org_membership(state);
  if (!own) return rotation_fail(own.error());
  const proto::OrgRecord& record = own->record();
  const auto& progress = record.rotation.progress;
  // Progress counts only when it belongs to the record's current epoch and already holds a sealed
  // record. Epoch zero is refused too, so a record that has never rotated gives NotFound.
  if (!progress || record.rotation.epoch == 0 ||
      progress->rotation.epoch != record.rotation.epoch || progress->rekey_record.empty())
    return rotation_fail(ErrorKind::NotFound);
  auto sealed = crypto::decode_sealed_rekey(progress->rekey_record.view());
  if (!sealed) return rotation_fail(ErrorKind::Internal);
  auto keys = platform::admin_device_keys(state, key_store);
  if (!keys) return rotation_fail(keys.error());
  // The bytes held in rekey_digest serve here as the outgoing shared key: they derive the slot ids
  // and are passed on to rotation_access. The new shared key comes from the admin's opened keys.
  const crypto::Key32 outgoing{std::span<const std::uint8_t, 32>(progress->rekey_digest)};
  auto slots = rekey_device_slots(rotation_proposal(progress->rotation), devices, outgoing.view(),
                                  keys->org.shared_key.view());
  if (!slots) return rotation_fail(slots.error());
  return rotation_publications(keys->own, outgoing.view(), *sealed, std::move(*slots), time);
}

// Lists each user id once, members before admins. An admin who is also an active member is
// therefore listed with the member's address, and an admin without an address gets an empty one.
// Removed members and members without a user id are passed over in the first loop.
std::vector<RotationRecipient> rotation_recipients(const proto::OrgRecord& record) {
  std::vector<RotationRecipient> out;
  const auto named = [&](std::string_view user) {
    return std::ranges::any_of(out, [&](const RotationRecipient& r) { return r.user_id == user; });
  };
  for (const proto::OrgMember& m : record.members) {
    if (m.removed_at != 0 || !m.user_id || named(m.user_id->view())) continue;
    out.push_back({std::string(m.user_id->view()), std::string(m.address.view())});
  }
  for (const proto::OrgAdmin& a : record.admins) {
    if (named(a.user_id.view())) continue;
    out.push_back({std::string(a.user_id.view()), a.address ? std::string(a.address->view()) : ""});
  }
  return out;
}

// Appends the devices of one lookup answer to out, so repeated calls gather all users into one
// list. A device is counted as skipped when it is marked for wiping, has no prekey bundle or has
// an invalid ML-KEM key; the counter stops at its maximum.
void add_rotation_devices(RotationDevices& out, const proto::LookupAnswer& answer,
                          std::span<const proto::DeviceId> wiped) {
  for (const proto::DeviceListEntry& device : answer.device_list.devices) {
    const auto prekey = std::ranges::find_if(
        answer.prekey_bundles, [&](const auto& b) { return b.device_id == device.device_id; });
    const bool usable =
        prekey != answer.prekey_bundles.end() &&
        crypto::mlkem768::encapsulation_key_valid(crypto::mlkem768::EncapsulationKey(
            prekey->kem_prekey.view().data(), crypto::mlkem768::kEncapsulationKeyLen));
    if (std::ranges::find(wiped, device.device_id) != wiped.end() || !usable) {
      if (out.skipped != UINT64_MAX) ++out.skipped;
      continue;
    }
    crypto::RekeyRecipient to;
    to.device_id = device.device_id;
    to.x25519_key = device.dh_identity;
    to.kem_key_id = prekey->kem_prekey_id;
    to.kem_key = prekey->kem_prekey;
    out.devices.push_back(std::move(to));
  }
}

// Runs the whole publication: look up the recipients' devices, build the chunks, send them, then
// distribute the policy again. The state and the key store are taken by reference and must outlive
// the coroutine. A recipient whose id does not parse or whose lookup fails is passed over; skipped
// counts devices, not such users.
rt::awaitable<KindResult<PublishedRotation>> publish_approved_rotation(
    const proto::BusinessState& state, platform::SecureChip& key_store,
    net::DirectoryClient directory, net::PolicyClient policy, std::uint64_t time) {
  using R = KindResult<PublishedRotation>;
  auto own = own_org_membership(state);
  if (!own) co_return rotation_fail(own.error());
  const proto::OrgRecord& record = own->record();
  const auto& wipe = record.policy.document.devices.wipe;
  const std::vector<proto::DeviceId> wiped(wipe.begin(), wipe.end());
  RotationDevices devices;
  for (const RotationRecipient& recipient : rotation_recipients(record)) {
    auto address = proto::parse_user_address(recipient.user_id);
    if (!address) continue;
    auto found =
        co_await net::lookup_user(directory, std::move(*address), std::nullopt, std::nullopt);
    if (found) add_rotation_devices(devices, found->answer, wiped);
  }
  // Publishing needs its own permission beyond membership, and it is checked before the key store
  // is asked for any key.
  auto allowed = require_admin(state, AdminPermission::Publish);
  if (!allowed) co_return rotation_fail(allowed.error());
  auto chunks = approved_rotation_publications(state, key_store, devices.devices, time);
  if (!chunks) co_return rotation_fail(chunks.error());
  PublishedRotation out{record.rotation.epoch, devices.devices.size(), devices.skipped};
  // The client is copied here because distribute_policy below still needs it and takes it by move.
  auto sent = co_await publish_rotation(policy, std::move(*chunks));
  if (!sent) co_return rotation_fail(sent.error());
  auto republished = co_await distribute_policy(state, key_store, std::move(policy), time);
  // ServerRejected is taken to mean that this policy is already published, so a repeated run still
  // succeeds. Other errors are returned, although the rotation chunks have been sent by then.
  if (!republished && republished.error() != ErrorKind::ServerRejected)
    co_return rotation_fail(republished.error());
  if (!republished) {
    VANTREL_EVENT(rt::log::Level::Debug, kPublishTarget, "org_policy_republished",
                  rt::log::Field("message", "policy already published"));
  }
  VANTREL_EVENT(rt::log::Level::Info, kPublishTarget, "org_rekey_published",
                rt::log::Field("epoch", out.epoch), rt::log::Field("devices", out.devices),
                rt::log::Field("skipped", out.skipped));
  co_return R(out);
}

// Writes the text by which the other admins reach the current epoch. It holds one slot per admin
// seal, with the new secret sealed to that admin, and the organisation record sealed under the
// second key.
KindResult<std::string> rekey_text(const proto::BusinessState& state,
                                   platform::SecureChip& key_store) {
  auto own = own_org_membership(state);
  if (!own) return rotation_fail(own.error());
  const proto::OrgRecord& record = own->record();
  const auto& progress = record.rotation.progress;
  if (!progress || progress->rotation.epoch != record.rotation.epoch || record.rotation.epoch == 0)
    return rotation_fail(ErrorKind::NotFound);
  auto keys = platform::admin_signing_key(state, key_store);
  if (!keys) return rotation_fail(keys.error());
  proto::OrgRekey rekey;
  rekey.org_id = record.org_id;
  rekey.version = record.rotation.epoch;
  for (const auto& seal : progress->rotation.admin_seals) {
    // The slot is labelled with the user id, and import_rekey finds its own slot by comparing that
    // label with its user id.
    auto address = proto::BoundedString<proto::kUserAddressMaxLen>::copy(seal.user_id.view());
    if (!address || !rekey.slots.push(proto::RekeySlot{std::move(*address), seal.seal}))
      return rotation_fail(ErrorKind::Internal);
  }
  // import_rekey takes the second key from its opened slot and opens this part with it, so the two
  // parts must come from the same epoch.
  auto sealed = platform::seal_org_sync(keys->second_key.view(), record);
  if (!sealed) return rotation_fail(ErrorKind::Internal);
  rekey.sync = std::move(*sealed);
  auto text = proto::encode_org_rekey_text(rekey);
  if (!text) return rotation_fail(ErrorKind::Internal);
  return std::move(*text);
}

// Moves this admin to the next epoch and returns its number. Everything is opened and checked in
// locals first, so a failure at any step leaves the held secret and record as they were.
KindResult<std::uint64_t> import_rekey(proto::BusinessState& state, platform::SecureChip& key_store,
                                       std::string_view text) {
  auto own = own_org_membership(state);
  if (!own) return rotation_fail(own.error());
  proto::AdminState& admin = *own->state;
  const proto::OrgRecord& held = admin.org;
  auto rekey = proto::parse_org_rekey_text(text);
  if (!rekey) return rotation_fail(ErrorKind::InvalidLink);
  if (rekey->org_id != held.org_id) return rotation_fail(ErrorKind::VerificationFailed);
  // An epoch already held is reported as stale, apart from the verification errors. With epoch 3
  // held, a text for 3 or lower gives SyncStale, while a higher one must still equal
  // next_rotation_epoch below.
  if (rekey->version <= held.rotation.epoch) return rotation_fail(ErrorKind::SyncStale);
  const auto mine = std::find_if(
      rekey->slots.begin(), rekey->slots.end(),
      [&](const proto::RekeySlot& s) { return s.address.view() == admin.user_id.view(); });
  if (rekey->version != proto::next_rotation_epoch(held.rotation) || mine == rekey->slots.end())
    return rotation_fail(ErrorKind::VerificationFailed);

  auto device_key = key_store.open_key(admin.chip_key_name.view());
  if (!device_key) return rotation_fail(ErrorKind::HardwareUnavailable);
  // The current secret is opened as well because next_secret_fits compares the carried parts
  // against it.
  auto current = platform::open_from_p256_record(**device_key, held.org_id, admin.org_secret_seal);
  if (!current) return rotation_fail(current.error());
  auto next = platform::open_epoch_record_from_p256(**device_key, held.org_id, rekey->version,
                                                    mine->envelope);
  if (!next) return rotation_fail(next.error());
  const platform::OrgKeys keys = platform::org_keys_from_secret(*next);
  auto record = platform::open_sealed_org_record(keys.second_key.view(), rekey->sync);
  if (!record) return rotation_fail(record.error());

  const auto& progress = record->rotation.progress;
  // The epoch has to agree in the text, the record and its progress, and the organisation id and
  // root key must be those already held. Only the organisation key may differ, and it must be the
  // new_key of the rotation.
  if (!progress || record->root_key != held.root_key || record->rotation.epoch != rekey->version ||
      progress->rotation.epoch != rekey->version || progress->rotation.org_id != held.org_id ||
      record->org_key != progress->rotation.new_key ||
      !next_secret_fits(*current, *next, progress->rotation)) {
    return rotation_fail(ErrorKind::VerificationFailed);
  }
  // Two approvals by the approver keys of the record held before the rotation.
  std::vector<proto::HybridPublicKey> approvers;
  // Auditors do not approve rotations, so their keys are left out. The list comes from the held
  // record because the incoming one could name approvers of its own.
  for (const auto& a : held.admins)
    if (a.role != proto::AdminRole::Auditor) approvers.push_back(a.admin_key);
  std::vector<proto::RekeyApproval> approvals;
  for (const auto& s : progress->signatures)
    approvals.push_back(proto::RekeyApproval{proto::Boxed<proto::HybridPublicKey>(s.admin_key),
                                             proto::Boxed<proto::HybridSignature>(s.signature)});
  if (crypto::count_rekey_approvals(rotation_proposal(progress->rotation), approvals, approvers) <
      2)
    return rotation_fail(ErrorKind::VerificationFailed);

  // The secret is sealed again to this device's own key, in the form that open_from_p256_record
  // reads above, so the next import can open it as the current secret.
  auto resealed =
      platform::seal_to_p256_record(platform::p256_public_key_of(**device_key), held.org_id, *next);
  if (!resealed) return rotation_fail(resealed.error());
  admin.org_secret_seal = std::move(*resealed);
  // Assigned last, since held refers to this same object and would show the new record from here
  // on.
  admin.org = std::move(*record);
  return rekey->version;
}

}  // namespace vantrel::api::business
