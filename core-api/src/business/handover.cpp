/*
 * Hands the administration of an organisation to another device of the same user. The new device
 * names a P-256 key of its own in request_org_handover. The administrator's device answers with
 * grant_org_handover, which seals the organisation secret and the administrator key to that key
 * and the record under a key derived from the secret. accept_org_handover opens these in the same
 * order, checks them against one another, and fills the state only after every check has passed.
 */
#include "vantrel/api/business/handover.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/org_envelope.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

// These two numbers serve both as the item's position in the grant and as its number field. The
// third item, the sealed record, sits at position 2 but carries the record's version as its
// number.
constexpr std::uint64_t kSecretItem = 0;
constexpr std::uint64_t kAdminKeyItem = 1;

std::unexpected<ErrorKind> handover_fail(ErrorKind k) { return std::unexpected(k); }

// An envelope as a grant item: the wrapped content key, then the ciphertext.
proto::HandoverSealedItem envelope_item(const proto::OrgId& org_id, std::uint64_t number,
                                        const proto::ChipEnvelope& envelope) {
  proto::HandoverSealedItem item;
  item.id = org_id;
  item.number = number;
  item.nonce = envelope.nonce;
  // The wrapped key has a fixed length, so no separator or length field is stored and
  // item_envelope can split the two parts by position.
  item.ciphertext.assign(envelope.wrapped_key.begin(), envelope.wrapped_key.end());
  const auto sealed = envelope.ciphertext.view();
  item.ciphertext.insert(item.ciphertext.end(), sealed.begin(), sealed.end());
  return item;
}

// The envelope of item `number`, which must name the grant's organisation.
KindResult<proto::ChipEnvelope> item_envelope(const proto::HandoverGrant& grant,
                                              std::uint64_t number) {
  // The size test also keeps the index in range, since the callers pass 0 or 1. Comparing the
  // number with the position catches swapped items: an administrator key item placed at position 0
  // carries number 1 and is refused.
  if (grant.sealed.size() != 3) return handover_fail(ErrorKind::VerificationFailed);
  const proto::HandoverSealedItem& item = grant.sealed[number];
  // An item shorter than the wrapped key would make the copy and the subspan below read past its
  // end. One of exactly that length passes and gives an empty ciphertext.
  if (item.id != grant.org_id || item.number != number ||
      item.ciphertext.size() < proto::kChipWrappedKeyLen)
    return handover_fail(ErrorKind::VerificationFailed);
  proto::ChipEnvelope envelope;
  std::copy_n(item.ciphertext.begin(), proto::kChipWrappedKeyLen, envelope.wrapped_key.begin());
  envelope.nonce = item.nonce;
  auto sealed = proto::BoundedBytes<proto::kChipCiphertextMax>::copy(
      proto::ByteView(item.ciphertext).subspan(proto::kChipWrappedKeyLen));
  if (!sealed) return handover_fail(ErrorKind::VerificationFailed);
  envelope.ciphertext = std::move(*sealed);
  return envelope;
}

KindResult<proto::OrgSyncRecord> item_record(const proto::HandoverGrant& grant) {
  if (grant.sealed.size() != 3) return handover_fail(ErrorKind::VerificationFailed);
  // The number is not compared with the position here, because for this item it is the record's
  // version and is handed on as such.
  const proto::HandoverSealedItem& item = grant.sealed[2];
  if (item.id != grant.org_id) return handover_fail(ErrorKind::VerificationFailed);
  auto ciphertext = decltype(proto::OrgSyncRecord::ciphertext)::copy(item.ciphertext);
  if (!ciphertext) return handover_fail(ErrorKind::VerificationFailed);
  return proto::OrgSyncRecord{item.id, item.number, item.nonce, std::move(*ciphertext)};
}

}  // namespace

KindResult<proto::HandoverRequest> request_org_handover(
    const proto::BusinessState& state, platform::SecureChip& key_store,
    const std::optional<proto::HandoverRequest>& stored, std::uint64_t time) {
  if (state.org) return handover_fail(ErrorKind::AlreadyInitialized);
  // An earlier request is repeated if the key store still opens its key and the public half
  // matches. Only the time is renewed, so a grant already made for that key can still be accepted.
  // If either test fails, a new key is made.
  if (stored) {
    auto key = key_store.open_key(stored->key_name.view());
    if (key && platform::p256_public_key_of(**key) == stored->public_key) {
      proto::HandoverRequest again = *stored;
      again.requested_at = time;
      return again;
    }
  }
  auto made = platform::new_org_device_key(key_store);
  if (!made) return handover_fail(made.error());
  auto name = proto::ChipKeyName::copy(made->name);
  if (!name) return handover_fail(ErrorKind::Internal);
  // accept_org_handover needs the key name to open the private half, so the caller has to keep the
  // returned request until the grant arrives.
  return proto::HandoverRequest{platform::p256_public_key_of(*made->key), std::move(*name), time};
}

KindResult<proto::HandoverGrant> grant_org_handover(const proto::BusinessState& state,
                                                    platform::SecureChip& key_store,
                                                    const proto::HandoverRequest& request,
                                                    std::uint64_t time) {
  auto own = own_org_membership(state);
  if (!own) return handover_fail(own.error());
  const proto::OrgRecord& record = own->record();
  auto keys = platform::admin_device_keys(state, key_store);
  if (!keys) return handover_fail(keys.error());
  // Both envelopes are sealed to the requested key with the organisation's id as a further input,
  // and the receiver has to pass the same id to open them.
  auto secret = platform::seal_to_p256_record(request.public_key, record.org_id, keys->secret);
  if (!secret) return handover_fail(secret.error());
  auto admin_key =
      platform::seal_to_p256_bound(request.public_key, record.org_id, keys->own.seeds().view());
  if (!admin_key) return handover_fail(admin_key.error());
  // The record is sealed under the second key and not to the new device. The receiver therefore
  // has to open the secret and derive its keys before it can read the record.
  auto sealed_record = platform::seal_org_sync(keys->org.second_key.view(), record);
  if (!sealed_record) return handover_fail(sealed_record.error());

  proto::HandoverGrant grant;
  grant.org_id = record.org_id;
  grant.user_id = own->state->user_id;
  grant.public_key = request.public_key;
  grant.sealed.push_back(envelope_item(record.org_id, kSecretItem, *secret));
  grant.sealed.push_back(envelope_item(record.org_id, kAdminKeyItem, *admin_key));
  grant.sealed.push_back(proto::HandoverSealedItem{sealed_record->org_id, sealed_record->version,
                                                   sealed_record->nonce,
                                                   sealed_record->ciphertext.bytes()});
  grant.extra = own->state->membership_value;
  grant.granted_at = time;
  return grant;
}

KindResult<void> accept_org_handover(proto::BusinessState& state, platform::SecureChip& key_store,
                                     const proto::HandoverRequest& stored,
                                     const proto::HandoverGrant& grant,
                                     const proto::UserAddress& own_user) {
  if (state.org) return handover_fail(ErrorKind::AlreadyInitialized);
  auto own_id = proto::AddressText::copy(proto::fmt_user_address(own_user));
  if (!own_id) return handover_fail(ErrorKind::InvalidUserId);
  // The grant must name this user and repeat the public key that was asked for, which ties it to
  // the stored request before any key is used.
  if (grant.user_id.view() != own_id->view() || grant.public_key != stored.public_key)
    return handover_fail(ErrorKind::VerificationFailed);
  auto device_key = key_store.open_key(stored.key_name.view());
  if (!device_key) return handover_fail(ErrorKind::HardwareUnavailable);
  // The name alone is not enough: the key stored under it must still be the one whose public half
  // was sent.
  if (platform::p256_public_key_of(**device_key) != stored.public_key)
    return handover_fail(ErrorKind::VerificationFailed);

  // The shape of all three items is checked before anything is decrypted.
  auto secret_seal = item_envelope(grant, kSecretItem);
  if (!secret_seal) return handover_fail(secret_seal.error());
  auto admin_seal = item_envelope(grant, kAdminKeyItem);
  if (!admin_seal) return handover_fail(admin_seal.error());
  auto sealed_record = item_record(grant);
  if (!sealed_record) return handover_fail(sealed_record.error());

  auto secret = platform::open_from_p256_record(**device_key, grant.org_id, *secret_seal);
  if (!secret) return handover_fail(secret.error());
  const platform::OrgKeys keys = platform::org_keys_from_secret(*secret);
  // The organisation id follows from the organisation's public key, so a secret that belongs to
  // another organisation gives a different id and stops here.
  if (crypto::org_id_of(keys.org_key.public_key()) != grant.org_id)
    return handover_fail(ErrorKind::VerificationFailed);
  auto record = platform::open_sealed_org_record(keys.second_key.view(), *sealed_record);
  if (!record) return handover_fail(record.error());
  if (record->org_id != grant.org_id) return handover_fail(ErrorKind::VerificationFailed);
  const proto::OrgAdmin* entry = proto::find_org_admin(*record, own_id->view());
  if (entry == nullptr) return handover_fail(ErrorKind::VerificationFailed);
  auto admin_key = platform::org_key_decrypt(**device_key, grant.org_id, *admin_seal);
  if (!admin_key) return handover_fail(admin_key.error());
  // The opened key has to be the one the record lists for this user. Otherwise this device would
  // sign approvals that is counted for nobody in the record.
  if (admin_key->public_key() != entry->admin_key)
    return handover_fail(ErrorKind::VerificationFailed);

  // The two seals are stored as received, since they are already addressed to this device's key.
  // The address has to be read before the record is moved, because entry points into that record.
  proto::AdminState admin;
  admin.user_id = std::move(*own_id);
  admin.chip_key_name = stored.key_name;
  admin.org_secret_seal = std::move(*secret_seal);
  admin.admin_key_seal = std::move(*admin_seal);
  admin.membership_value = grant.extra;
  admin.address = entry->address;
  admin.org = std::move(*record);
  state.org = std::move(admin);
  return {};
}

}  // namespace vantrel::api::business
