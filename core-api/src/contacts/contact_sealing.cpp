/*
 * Seals a contact request separately for each usable device of a peer, and on the receiving side
 * redoes the key agreement behind such a request. The sender walks the looked-up device list,
 * pairs each device with its pre-key bundle, runs PQXDH, derives a request secret and an answer
 * tag from the shared secret, and wraps the sealed text in an envelope. The receiver first ties
 * the request's header to a device in the sender's lookup, then runs the accepting half to reach
 * the shared secret.
 */
#include "vantrel/api/contacts/contact_sealing.hpp"

#include <utility>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/requests/request_sealing.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/delivery/pqxdh.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

// The device's identity key and its KEM pre-key both parse.
bool device_keys_parse(const proto::DeviceListEntry& entry, const proto::PreKeyBundle& bundle) {
  // Only whether both parse matters here; the parsed keys are dropped. A device with a malformed
  // key is thus skipped before any agreement is begun with it.
  return crypto::hybrid_public_key_from_bytes(entry.identity_key.view()).has_value() &&
         crypto::kem_public_key_from_bytes(bundle.kem_prekey.view()).has_value();
}

}  // namespace

// The pointer leads into `answer`, so it must not outlive it. If two bundles name the same device
// the first one counts, and a device without a bundle gives null.
const proto::PreKeyBundle* peer_bundle_of(const proto::LookupAnswer& answer,
                                          const proto::DeviceId& device) {
  for (const auto& bundle : answer.prekey_bundles) {
    if (bundle.device_id == device) return &bundle;
  }
  return nullptr;
}

// Expects an entry and a bundle of the same device whose keys parse; the caller checks that. A
// failure at any step is CryptoFailed, and no half-filled result leaves the function.
KindResult<SealedDeviceRequest> seal_to_device(const crypto::DeviceKeySet& keys,
                                               const proto::DeviceId& own_device,
                                               const proto::Digest32& own_digest,
                                               const net::VerifiedLookup& peer,
                                               const proto::DeviceListEntry& entry,
                                               const proto::PreKeyBundle& bundle,
                                               proto::ByteView text, std::uint64_t now) {
  crypto::PqxdhPeer to;
  to.kem_prekey = bundle.kem_prekey;
  // The digest belongs to the peer as a user and is the same for all their devices; the other
  // fields are this one device's.
  to.fingerprint_digest = peer.user_digest;
  to.device_id = entry.device_id;
  to.identity_dh_key = entry.dh_identity;
  to.signed_prekey = bundle.signed_prekey;
  to.signed_prekey_id = bundle.signed_prekey_id;
  to.kem_prekey_id = bundle.kem_prekey_id;
  auto agreement =
      crypto::pqxdh_initiate(keys.identity_dh_secret.view(), own_device, own_digest, to, now);
  if (!agreement) return std::unexpected(ErrorKind::CryptoFailed);
  SealedDeviceRequest out;
  out.device.device_id = entry.device_id;
  // The secret and the tag both come from this agreement's shared secret, so they are worked out
  // per device and not once per request.
  out.device.request_secret = requests::request_secret_of(agreement->shared_secret.view());
  out.device.answer_tag = requests::request_answer_tag(agreement->shared_secret.view());
  auto sealed = crypto::contact_request_seal(*agreement, bundle.signed_prekey, bundle.kem_prekey_id,
                                             bundle.kem_prekey, text, now);
  if (!sealed) return std::unexpected(ErrorKind::CryptoFailed);
  auto envelope =
      proto::contact_envelope_new(std::move(*sealed), own_device, entry.device_id, own_digest);
  if (!envelope) return std::unexpected(ErrorKind::CryptoFailed);
  out.record = std::move(*envelope);
  return out;
}

// A device that cannot be used does not fail the request. With three devices, one lacking a bundle
// and one failing to seal, the answer holds one copy; the call fails only when no copy at all was
// made.
KindResult<std::vector<SealedDeviceRequest>> seal_contact_request(const Account& account,
                                                                  const net::VerifiedLookup& peer,
                                                                  proto::ByteView text,
                                                                  std::uint64_t now,
                                                                  bool first_only) {
  if (!account.identity_key) return std::unexpected(ErrorKind::Internal);
  const proto::DeviceId own_device = crypto::device_id(account.device_keys);
  const proto::Digest32 own_digest = own_user_fp_digest(account);
  std::vector<SealedDeviceRequest> out;
  for (const auto& entry : peer.answer.device_list.devices) {
    const proto::PreKeyBundle* bundle = peer_bundle_of(peer.answer, entry.device_id);
    if (bundle == nullptr || !device_keys_parse(entry, *bundle)) continue;
    auto copy = seal_to_device(account.device_keys, own_device, own_digest, peer, entry, *bundle,
                               text, now);
    if (!copy) continue;
    out.push_back(std::move(*copy));
    // Reached only after a copy was sealed, so `first_only` means the first device that works, not
    // the first in the list.
    if (first_only) break;
  }
  if (out.empty()) return std::unexpected(ErrorKind::NotFound);
  return out;
}

// A successful sealing holds at least one copy, which is what makes `front()` valid here. The
// record is encoded and decoded again because the card is handed out in the decoded frame's form.
KindResult<proto::ContactRequestEnvelope> support_contact_card(const Account& account,
                                                               const net::VerifiedLookup& support,
                                                               proto::ByteView text,
                                                               std::uint64_t now) {
  auto sealed = seal_contact_request(account, support, text, now, true);
  if (!sealed) return std::unexpected(sealed.error());
  auto bytes = proto::contact_envelope_encode(sealed->front().record);
  if (!bytes) return std::unexpected(ErrorKind::Internal);
  auto frame = proto::decode_contact_frame(*bytes);
  if (!frame) return std::unexpected(ErrorKind::Internal);
  return std::move(*frame);
}

KindResult<crypto::SharedSecret32> accept_contact_handshake(const Account& account,
                                                            const proto::PqxdhHeader& request,
                                                            const net::VerifiedLookup& sender,
                                                            std::uint64_t now) {
  const proto::DeviceListEntry* from = nullptr;
  for (const auto& entry : sender.answer.device_list.devices) {
    // Id and DH key must match in the same entry. A listed device id with a different key is no
    // match and ends in VerificationFailed.
    if (entry.device_id == request.sender_device &&
        entry.dh_identity.bytes == request.identity_dh_key) {
      from = &entry;
      break;
    }
  }
  if (from == nullptr) return std::unexpected(ErrorKind::VerificationFailed);
  const proto::DeviceId own_device = crypto::device_id(account.device_keys);
  // A header addressed to another device is turned away before any key work is done.
  if (request.recipient_device != own_device) return std::unexpected(ErrorKind::VerificationFailed);
  if (!account.identity_key) return std::unexpected(ErrorKind::Internal);
  const proto::Digest32 own_digest = own_user_fp_digest(account);
  proto::InitialMessage message;
  message.identity_key = request.identity_dh_key;
  message.ephemeral_key = request.ephemeral_key;
  message.signed_prekey_id = request.signed_prekey_id;
  message.kem_prekey_id = request.kem_prekey_id;
  message.kem_ciphertext.assign(request.kem_ciphertext.begin(), request.kem_ciphertext.end());
  message.sent_at = request.sent_at;
  // The peer's id and key are passed from the matched lookup entry, and the digest from the lookup
  // too, so the agreement is bound to what the directory lists for the sender.
  auto accepted = crypto::pqxdh_accept(account.device_keys, own_digest, sender.user_digest,
                                       from->device_id, from->dh_identity, message, now);
  if (!accepted) return std::unexpected(ErrorKind::CryptoFailed);
  return std::move(accepted->shared_secret);
}

}  // namespace vantrel::api
