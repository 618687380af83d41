/*
 * Moves an organisation to a new shared key and a new set of signing and admin keys. Admins sign
 * approvals of a proposal, which are gathered into a record, signed with the key whose hash is the
 * org id and sealed under the current shared key; the new shared key travels separately, in a slot
 * sealed to one device. apply_rekey runs the receiving side: it opens the record with the old key,
 * counts approvals against the current admins, then opens the slot. apply_rekey_to_state writes
 * the result into the state once the checks have passed.
 */
#include "vantrel/crypto/org/org_rekey.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::crypto {

namespace {

PolicyError rekey_err(PolicyErrorKind k) noexcept { return PolicyError::of(k); }

// Clamps instead of wrapping, so a huge clock value can't turn the future limit into a small
// number. With a at the maximum less 5 and b at 10, a is above the maximum less 10 and the result
// is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

constexpr std::array<std::uint8_t, 32> kRekeyZeroKey{};

bool holds_key(std::span<const proto::HybridPublicKey> keys, const proto::HybridPublicKey& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

}  // namespace

// Binds the digest to the org, epoch and index as well as the key, so the same key gives another
// digest in another epoch or position.
proto::Digest32 rekey_commit_digest(const proto::OrgId& org_id, std::uint64_t epoch,
                                    std::uint8_t index, KeyView key) noexcept {
  std::array<std::uint8_t, 8> be{};
  // Writes the epoch as eight big-endian bytes whatever the host order: 258 becomes six zeros,
  // then 1 and 2, since the shift falls from 56 to 0.
  for (std::size_t i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(epoch >> (56 - 8 * i));
  const std::array<std::uint8_t, 1> idx{index};
  const Key32 derived =
      blake3_derive_key_parts(proto::kRekeyCommitLabel, {org_id, be, idx, ByteView(key)});
  return derived.bytes();
}

std::expected<proto::Digest32, PolicyError> proposal_digest(const proto::RekeyProposal& p) {
  auto bytes = proto::encode_rekey_proposal(p);
  if (!bytes) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  return blake3_hash(*bytes);
}

// Mixes in the shared key, so the id can't be computed from the org and device ids alone.
proto::RekeySlotId rekey_slot_id(KeyView shared_key, const proto::OrgId& org_id,
                                 const proto::DeviceId& device_id) noexcept {
  // The derivation's 32 bytes wipe themselves when `derived` goes.
  const Key32 derived =
      blake3_derive_key_parts(proto::kRekeySlotIdLabel, {ByteView(shared_key), org_id, device_id});
  proto::RekeySlotId out{};
  std::copy_n(derived.data(), out.size(), out.begin());
  return out;
}

std::expected<void, PolicyError> check_rekey_proposal(const proto::RekeyProposal& p) {
  if (p.epoch == 0 || p.admin_keys.empty()) return std::unexpected(PolicyError::invalid("rekey"));
  // The organisation's name sits on the record and the proposal holds a commitment to the shared
  // key, so fixed values fill those two arguments. The identity that comes back is dropped; what
  // matters here is whether it could be built.
  auto identity =
      org_identity_check(p.org_id, "-", p.signing_key->bytes, p.admin_keys.items(), kRekeyZeroKey);
  if (!identity) return std::unexpected(identity.error());
  return {};
}

// Checks structure and verifies no signature; verify_signed_rekey and count_rekey_approvals do
// that.
std::expected<void, PolicyError> check_rekey_record(const proto::RekeyRecord& r) {
  if (auto c = check_rekey_proposal(r.proposal); !c) return c;
  if (r.anchor_version == 0 || proto::trim_white_space(r.org_name.view()).empty())
    return std::unexpected(PolicyError::invalid("rekey"));
  for (std::size_t i = 0; i < r.approvals.size(); ++i) {
    // Compares each pair of approvals once, so three approvals take the comparisons (0,1), (0,2)
    // and (1,2). One repeated key refuses the whole record, even if both signatures would verify.
    for (std::size_t j = i + 1; j < r.approvals.size(); ++j) {
      if (*r.approvals[i].admin_key == *r.approvals[j].admin_key)
        return std::unexpected(PolicyError::invalid("rekey approvals"));
    }
  }
  return {};
}

std::expected<proto::RekeyApproval, PolicyError> sign_rekey_approval(
    const IdentityKey& admin_key, const proto::RekeyProposal& p) {
  const auto& pub = admin_key.public_key();
  if (!hybrid_public_key_from_bytes(pub.bytes))
    return std::unexpected(rekey_err(PolicyErrorKind::BadKey));
  auto message = proto::rekey_approval_signing_bytes(p);
  if (!message) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  auto sig = sign_hybrid(admin_key, *message);
  if (!sig) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  proto::RekeyApproval out;
  out.admin_key = proto::Boxed<proto::HybridPublicKey>(pub);
  out.signature = proto::Boxed<proto::HybridSignature>(*sig);
  return out;
}

// Shows that the holder of the enclosed key signed this proposal. It doesn't ask whether that key
// belongs to an admin, which count_rekey_approvals does through its admin list.
std::expected<void, PolicyError> verify_rekey_approval(const proto::RekeyApproval& a,
                                                       const proto::RekeyProposal& p) {
  auto message = proto::rekey_approval_signing_bytes(p);
  if (!message) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  return verify_policy_signature(a.admin_key->bytes, *message, a.signature->bytes);
}

std::size_t count_rekey_approvals(const proto::RekeyProposal& p,
                                  std::span<const proto::RekeyApproval> approvals,
                                  std::span<const proto::HybridPublicKey> admin_keys) {
  auto message = proto::rekey_approval_signing_bytes(p);
  // Zero covers a failed encoding too; the threshold in apply_rekey is at least 1, so this is
  // refused there as too few approvals.
  if (!message) return 0;
  std::vector<const proto::HybridPublicKey*> counted;
  for (const auto& a : approvals) {
    const proto::HybridPublicKey& key = *a.admin_key;
    if (!holds_key(admin_keys, key)) continue;
    if (std::any_of(counted.begin(), counted.end(),
                    [&](const proto::HybridPublicKey* c) { return *c == key; }))
      continue;
    // A key joins the list after its signature verifies, so a bad approval doesn't use up that
    // key's chance to count later in the span.
    if (verify_policy_signature(key.bytes, *message, a.signature->bytes)) counted.push_back(&key);
  }
  return counted.size();
}

std::expected<proto::SignedRekey, PolicyError> sign_rekey(const IdentityKey& identity_key,
                                                          proto::RekeyRecord record) {
  const auto& pub = identity_key.public_key();
  if (!hybrid_public_key_from_bytes(pub.bytes))
    return std::unexpected(rekey_err(PolicyErrorKind::BadKey));
  if (blake3_hash(pub.bytes) != record.proposal.org_id)
    return std::unexpected(rekey_err(PolicyErrorKind::Foreign));
  // Runs the same check that verify_signed_rekey ends with, so a record that would fail there
  // isn't signed.
  if (auto c = check_rekey_record(record); !c) return std::unexpected(c.error());
  // The message has to be built before record is moved into the result below.
  auto message = proto::rekey_signing_bytes(record);
  if (!message) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  auto sig = sign_hybrid(identity_key, *message);
  if (!sig) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  proto::SignedRekey out;
  out.signer_key = proto::Boxed<proto::HybridPublicKey>(pub);
  out.body = std::move(record);
  out.signature = proto::Boxed<proto::HybridSignature>(*sig);
  return out;
}

std::expected<void, PolicyError> verify_signed_rekey(const proto::SignedRekey& r,
                                                     const proto::OrgId& expected_org) {
  if (r.body.proposal.org_id != expected_org)
    return std::unexpected(rekey_err(PolicyErrorKind::Foreign));
  auto message = proto::rekey_signing_bytes(r.body);
  if (!message) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  if (auto v = verify_org_identity_signature(expected_org, r.signer_key->bytes, *message,
                                             r.signature->bytes);
      !v)
    return std::unexpected(v.error());
  return check_rekey_record(r.body);
}

std::expected<proto::SealedOrgRecord, PolicyError> seal_rekey(KeyView shared_key,
                                                              const proto::SignedRekey& r) {
  auto plaintext = proto::encode_signed_rekey(r);
  if (!plaintext) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  // The epoch goes into the sealed record's header as its version, and open_rekey compares the two
  // after opening.
  return seal_org_record(proto::SealedOrgKind::Rekey, shared_key, r.body.proposal.org_id,
                         r.body.proposal.epoch, *plaintext);
}

std::expected<proto::SignedRekey, PolicyError> open_rekey(KeyView shared_key,
                                                          const proto::OrgId& expected_org,
                                                          const proto::SealedOrgRecord& sealed) {
  auto plaintext = open_org_record(proto::SealedOrgKind::Rekey, shared_key, sealed, expected_org);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto r = proto::decode_signed_rekey(*plaintext);
  if (!r) return std::unexpected(rekey_err(PolicyErrorKind::Malformed));
  // Ties the outer header to the signed body. Without it, a header claiming epoch 9 around a body
  // for epoch 4 would pass apply_rekey's staleness test at epoch 5, although the body is old.
  if (r->body.proposal.org_id != expected_org || r->body.proposal.epoch != sealed.version)
    return std::unexpected(rekey_err(PolicyErrorKind::HeaderMismatch));
  if (auto v = verify_signed_rekey(*r, expected_org); !v) return std::unexpected(v.error());
  return std::move(*r);
}

std::expected<proto::SealedOrgRecord, PolicyError> decode_sealed_rekey(proto::ByteView bytes) {
  auto r = proto::decode_sealed_org_record(proto::SealedOrgKind::Rekey, bytes);
  if (!r) return std::unexpected(rekey_err(PolicyErrorKind::Malformed));
  return std::move(*r);
}

// Sealing and opening each rebuild this context, so a change to its fields or encoding has to
// reach both sides at once. The proposal digest ties a slot to one exact proposal, not just to an
// epoch.
std::expected<proto::Bytes, PolicyError> rekey_slot_context(const proto::RekeyProposal& p,
                                                            const proto::DeviceId& device_id,
                                                            std::uint32_t key_id) {
  auto digest = proposal_digest(p);
  if (!digest) return std::unexpected(digest.error());
  proto::RekeySlotContext c;
  c.org_id = p.org_id;
  c.epoch = p.epoch;
  c.device_id = device_id;
  c.key_id = key_id;
  c.proposal_digest = *digest;
  auto bytes = proto::encode_rekey_slot_context(c);
  if (!bytes) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  return std::move(*bytes);
}

std::expected<proto::MemberRekeySlot, PolicyError> seal_rekey_slot(const proto::RekeyProposal& p,
                                                                   const RekeyRecipient& recipient,
                                                                   KeyView new_shared_key) {
  auto ad = rekey_slot_context(p, recipient.device_id, recipient.kem_key_id);
  if (!ad) return std::unexpected(ad.error());
  SealRecipient to;
  to.kem_key = recipient.kem_key;
  to.x25519_key = recipient.x25519_key;
  auto box = org_rekey_device_seal(to, *ad, ByteView(new_shared_key));
  if (!box) return std::unexpected(rekey_err(PolicyErrorKind::EncodeFailed));
  auto ciphertext =
      proto::BoundedBytes<proto::kRekeySlotCiphertextMax>::from(proto::Bytes(box->ciphertext));
  if (!ciphertext) return std::unexpected(rekey_err(PolicyErrorKind::TooLarge));
  proto::MemberRekeySlot slot;
  slot.key_id = recipient.kem_key_id;
  slot.ephemeral_key = box->ephemeral_key;
  slot.kem_ciphertext = box->kem_ciphertext;
  slot.nonce = box->nonce;
  slot.ciphertext = std::move(*ciphertext);
  return slot;
}

std::expected<Key32, PolicyError> open_rekey_slot(const DeviceKeySet& own,
                                                  const proto::RekeyProposal& p,
                                                  const proto::MemberRekeySlot& slot) {
  // The slot names the prekey it was sealed to. An unknown id gives OpenFailed, the same result as
  // a box that doesn't open.
  const KemKeyPair* kem = kem_prekey_by_id(own, slot.key_id);
  if (kem == nullptr) return std::unexpected(rekey_err(PolicyErrorKind::OpenFailed));
  // Uses this device's own id rather than one taken from the caller, so the context matches a slot
  // that was sealed for this device.
  auto ad = rekey_slot_context(p, device_id(own), slot.key_id);
  if (!ad) return std::unexpected(ad.error());
  auto kem_ciphertext = kem_ciphertext_from_bytes(slot.kem_ciphertext.bytes);
  if (!kem_ciphertext) return std::unexpected(rekey_err(PolicyErrorKind::Malformed));
  HybridSealedBox box;
  box.ephemeral_key = slot.ephemeral_key;
  box.kem_ciphertext = *kem_ciphertext;
  box.nonce = slot.nonce;
  box.ciphertext.assign(slot.ciphertext.view().begin(), slot.ciphertext.view().end());
  auto opened = org_rekey_device_open(own.identity_dh_secret.view(), *kem, *ad, box);
  if (!opened) return std::unexpected(rekey_err(PolicyErrorKind::OpenFailed));
  // `opened` is a wiping buffer; the key is copied into a wiping array.
  auto key = Key32::from_bytes(*opened);
  if (!key) return std::unexpected(rekey_err(PolicyErrorKind::Malformed));
  // Opening alone doesn't show that the right key was inside, so the key is checked against the
  // commitment in the proposal. A slot holding a different key is refused even though it opened.
  const proto::Digest32 commit = shared_key_commit(p.org_id, p.epoch, key->view());
  if (!constant_time_eq(commit, p.shared_key_commit))
    return std::unexpected(rekey_err(PolicyErrorKind::HeaderMismatch));
  return std::move(*key);
}

// Changes nothing it is given: the result is returned for the caller to store. Cheap header tests
// run first, then the opening, the clock, the approvals and the slot.
std::expected<AppliedRekey, PolicyError> apply_rekey(
    const proto::OrgIdentity& identity, std::uint64_t current_epoch, const DeviceKeySet& own,
    const proto::SealedOrgRecord& sealed, const proto::MemberRekeySlot& slot, std::uint64_t now) {
  if (sealed.org_id != identity.org_id) return std::unexpected(rekey_err(PolicyErrorKind::Foreign));
  // The epoch must rise but may skip: at epoch 3, a rekey for 3 is stale while 4 and 7 both go on.
  if (current_epoch >= sealed.version) return std::unexpected(rekey_err(PolicyErrorKind::Stale));
  auto rekey = open_rekey(identity.policy_key.view(), identity.org_id, sealed);
  if (!rekey) return std::unexpected(rekey.error());
  const proto::RekeyRecord& record = rekey->body;
  if (record.issued_at > saturating_add(now, kOrgClockSkewMax))
    return std::unexpected(rekey_err(PolicyErrorKind::IssuedInFuture));
  // Approvals are counted against the admins held now, not those the proposal would install. One
  // admin needs 1 approval, two or more need 2. With no admins the threshold is 1 while nothing
  // can count, so the rekey is refused.
  const std::size_t admins = identity.admin_keys.size();
  const std::size_t threshold = admins == 0 ? 1 : std::min<std::size_t>(admins, 2);
  if (count_rekey_approvals(record.proposal, record.approvals.items(), identity.admin_keys) <
      threshold)
    return std::unexpected(rekey_err(PolicyErrorKind::NotEnoughApprovals));
  auto new_key = open_rekey_slot(own, record.proposal, slot);
  if (!new_key) return std::unexpected(new_key.error());
  auto next = org_identity_check(record.proposal.org_id, record.org_name.view(),
                                 record.proposal.signing_key->bytes,
                                 record.proposal.admin_keys.items(), new_key->view());
  if (!next) return std::unexpected(next.error());
  AppliedRekey out;
  out.identity = std::move(*next);
  out.epoch = record.proposal.epoch;
  return out;
}

std::expected<std::uint64_t, PolicyError> apply_rekey_to_state(proto::OrgPolicyState& state,
                                                               proto::ByteView rotation,
                                                               proto::ByteView slot,
                                                               const DeviceKeySet& own,
                                                               std::uint64_t now) {
  if (device_id(own) != state.device_id)
    return std::unexpected(rekey_err(PolicyErrorKind::Foreign));
  auto sealed = decode_sealed_rekey(rotation);
  if (!sealed) return std::unexpected(sealed.error());
  auto own_slot = proto::decode_rekey_slot(slot);
  if (!own_slot) return std::unexpected(rekey_err(PolicyErrorKind::Malformed));
  auto applied = apply_rekey(state.identity, state.key_epoch, own, *sealed, *own_slot, now);
  if (!applied) return std::unexpected(applied.error());
  // Identity and epoch change together after the last step that can fail, so an error leaves both
  // untouched. The write has to wait until apply_rekey has returned, since that call reads
  // state.identity by reference.
  state.identity = std::move(applied->identity);
  state.key_epoch = applied->epoch;
  return state.key_epoch;
}

}  // namespace vantrel::crypto
