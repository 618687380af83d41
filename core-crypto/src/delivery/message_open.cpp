/*
 * Opens a received envelope in two stages: the ratchet gives up a small key record, and the
 * content key in that record opens the envelope's sealed content. Between the stages the record is
 * compared with the envelope, and the sender's hybrid signature is verified last, over the fields
 * of the decoded content. A failure after decoding wipes the content before returning.
 */
#include "vantrel/crypto/delivery/message_open.hpp"

#include "vantrel/crypto/base/wipe_record.hpp"
#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"

namespace vantrel::crypto {

std::expected<OpenedMessage, ContentError> open_ratchet_message(
    const proto::OutboxEnvelope& envelope, const KemPrekeyLookup& own_prekeys,
    RatchetSession& session, const proto::RatchetMessage& key_message,
    const proto::HybridPublicKey& sender_key) {
  // Checked before the ratchet runs, so a key that belongs to another device leaves the session as
  // it was.
  if (device_id_of_key(sender_key) != envelope.sender_device) {
    return std::unexpected(ContentError::WrongSender);
  }
  // On success the session has moved on, and it stays so even when a later check fails.
  auto plain = ratchet_decrypt(session, key_message, own_prekeys);
  if (!plain) return std::unexpected(ContentError::DecryptFailed);
  auto record = proto::decode_canonical<proto::KeyRecord>(ByteView(plain->data(), plain->size()));
  wipe(std::span<std::uint8_t>(plain->data(), plain->size()));
  if (!record) return std::unexpected(ContentError::Undecodable);
  Key32 content_key(std::span<const std::uint8_t, 32>(record->content_key));
  wipe(record->content_key);
  if (!constant_time_eq(record->message_id, envelope.message_id)) {
    return std::unexpected(ContentError::Mismatch);
  }
  // The sealing side takes the same digest over its finished envelope, so the content key is
  // accepted only with the envelope it was made for.
  if (!constant_time_eq(record->content_digest, envelope_digest(envelope))) {
    return std::unexpected(ContentError::Mismatch);
  }
  const ContentAd ad = content_ad(envelope.message_id, envelope.sender_device);
  auto content =
      aead_open(content_key.view(), envelope.content_nonce, ad, envelope.sealed_content.bytes());
  if (!content) return std::unexpected(ContentError::DecryptFailed);
  OpenedMessage out;
  if (!proto::decode_versioned_into(ByteView(content->data(), content->size()), out.content)) {
    wipe_record(out.content);
    return std::unexpected(ContentError::Undecodable);
  }
  auto signed_bytes = message_sig_bytes(out.content);
  if (!signed_bytes) {
    wipe_record(out.content);
    return std::unexpected(ContentError::Encoding);
  }
  if (!verify_hybrid_signature(sender_key, *signed_bytes, out.content.signature)) {
    wipe_record(out.content);
    return std::unexpected(ContentError::BadSignature);
  }
  out.bcc = std::move(record->bcc);
  out.flag = record->kind;
  out.message_id = envelope.message_id;
  return out;
}

}  // namespace vantrel::crypto
