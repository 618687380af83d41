/*
 * Signs and verifies the statements exchanged with an archive node, and seals the copies sent to
 * it. A node publishes a signed card, a device signs notices and seals copies to the keys on that
 * card, and the node answers with a signed acknowledgement tied to one copy. Each signer builds a
 * statement's signing bytes, signs them and then stores the signature; each verifier rebuilds the
 * bytes from the received fields. Errors are returned as ArchiveError values, including those from
 * building the bytes.
 */
#include "vantrel/crypto/org/archive.hpp"

#include <limits>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

namespace {

// Verifies `signature` over `bytes` with a 1984-byte key: Invalid for a key that does not parse
// or bytes that could not be built, BadSignature for a signature that does not verify.
ArchiveResult<void> verify_statement(const proto::HybridPublicKey& key,
                                     const ArchiveResult<proto::Bytes>& bytes,
                                     const HybridSignature& signature) {
  // The builder's result is passed in unopened, so callers can nest the calls and its own error
  // comes back unchanged.
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = hybrid_public_key_from_bytes(key.view());
  if (!parsed) return std::unexpected(ArchiveError::Invalid);
  if (!verify_hybrid_signature(*parsed, *bytes, signature)) {
    return std::unexpected(ArchiveError::BadSignature);
  }
  return {};
}

ArchiveResult<HybridSignature> sign_statement(const IdentityKey& key,
                                              const ArchiveResult<proto::Bytes>& bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  auto sig = sign_hybrid(key, *bytes);
  if (!sig) return std::unexpected(ArchiveError::Invalid);
  return *sig;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Comparing with max - b avoids the overflow that a + b could cause: max - 5 plus 10 gives max
  // instead of wrapping to 4.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// The signature is checked against the identity key inside the card. Success shows that the holder
// of that key signed these contents, not that the node is one the caller expects.
ArchiveResult<void> verify_archive_node_card(const proto::ArchiveNodeCard& card) {
  if (card.node.kind != proto::DeviceKind::Archive) return std::unexpected(ArchiveError::Mismatch);
  auto key = hybrid_public_key_from_bytes(card.node.identity_key.view());
  if (!key) return std::unexpected(ArchiveError::Invalid);
  // The id must be the one derived from the key, so a card cannot pair its own key with another
  // device's id.
  if (device_id_of_key(*key) != card.node.device_id) return std::unexpected(ArchiveError::Mismatch);
  if (!kem_public_key_from_bytes(card.kem_key.view()))
    return std::unexpected(ArchiveError::Invalid);
  return verify_statement(*key, proto::archive_node_card_signing_bytes(card), card.signature);
}

// Only parses the key; it does not check the card's signature, so verify_archive_node_card has to
// run separately.
std::optional<HybridPublicKey> archive_node_key(const proto::ArchiveNodeCard& card) {
  auto key = hybrid_public_key_from_bytes(card.node.identity_key.view());
  if (!key) return std::nullopt;
  return *key;
}

ArchiveResult<proto::ArchiveNodeCard> parse_archive_node_text(std::string_view text) {
  auto card = proto::read_archive_node_text(text);
  if (!card) return std::unexpected(card.error());
  if (auto v = verify_archive_node_card(*card); !v) return std::unexpected(v.error());
  return std::move(*card);
}

// The signing bytes are built before the signature is stored and rebuilt after it when verifying,
// so they must not depend on the signature field. node_key has to match the identity key on the
// card, or verification fails.
ArchiveResult<proto::ArchiveNodeCard> sign_archive_node_card(const IdentityKey& node_key,
                                                             proto::ArchiveNodeCard card) {
  auto sig = sign_statement(node_key, proto::archive_node_card_signing_bytes(card));
  if (!sig) return std::unexpected(sig.error());
  card.signature = *sig;
  return card;
}

// Both the KEM key and the X25519 key are handed on, as hybrid sealing uses the two together.
SealRecipient archive_node_recipient(const proto::ArchiveNodeCard& card) {
  return SealRecipient{card.kem_key, card.x25519_key};
}

ArchiveResult<proto::ArchiveNotice> sign_archive_notice(const IdentityKey& device_key,
                                                        const proto::Id16& device_id,
                                                        const std::array<std::uint8_t, 32>& org_id,
                                                        std::string_view org_name, bool archived,
                                                        std::uint32_t keep_days,
                                                        std::uint64_t issued_at) {
  auto name = proto::BoundedString<proto::kArchiveOrgNameMaxLen>::copy(org_name);
  if (!name) return std::unexpected(ArchiveError::Invalid);
  proto::ArchiveNotice notice{org_id,    std::move(*name), archived, keep_days,
                              device_id, issued_at,        {}};
  auto sig = sign_statement(device_key, proto::archive_notice_signing_bytes(notice));
  if (!sig) return std::unexpected(sig.error());
  notice.signature = *sig;
  return notice;
}

ArchiveResult<void> verify_archive_notice(const proto::ArchiveNotice& notice,
                                          const proto::Id16& expected_device,
                                          const proto::HybridPublicKey& sender_key,
                                          std::uint64_t now) {
  if (notice.device_id != expected_device) return std::unexpected(ArchiveError::Mismatch);
  // Allows for a sender's clock that runs ahead: a notice dated exactly now plus the slack passes,
  // one second later does not. The saturating sum keeps a very large now from wrapping to a small
  // limit.
  if (notice.issued_at > saturating_add(now, kArchiveNoticeFutureSlackSecs)) {
    return std::unexpected(ArchiveError::FromFuture);
  }
  return verify_statement(sender_key, proto::archive_notice_signing_bytes(notice),
                          notice.signature);
}

ArchiveResult<SealedArchiveCopy> seal_archive_copy_bytes(const SealRecipient& node,
                                                         const std::array<std::uint8_t, 32>& org_id,
                                                         const IdentityKey& device_key,
                                                         const proto::Id16& device_id,
                                                         std::uint64_t seq, std::uint64_t queued_at,
                                                         ByteView plaintext) {
  if (!kem_public_key_from_bytes(node.kem_key.view()))
    return std::unexpected(ArchiveError::Invalid);
  // Refused before sealing: the sealed form would be over 64 MiB.
  if (plaintext.size() > proto::kArchiveCiphertextMax - kAeadTagSize) {
    return std::unexpected(ArchiveError::Invalid);
  }
  SealedArchiveCopy out;
  proto::ArchiveCopy& c = out.copy;
  // These header fields are set before archive_copy_associated_data reads c. Moving one below the
  // seal would bind its default value instead, and a reader rebuilding the data from the finished
  // copy would get different bytes.
  c.org_id = org_id;
  c.node_key_digest = hybrid_seal_salt(node.x25519_key, node.kem_key);
  c.device_id = device_id;
  c.seq = seq;
  auto copy_id = random_id16();
  if (!copy_id) return std::unexpected(ArchiveError::Invalid);
  c.copy_id = *copy_id;
  c.queued_at = queued_at;
  auto box = archive_seal(node, proto::archive_copy_associated_data(c), plaintext);
  if (!box) return std::unexpected(ArchiveError::Invalid);
  c.ephemeral_key = box->ephemeral_key;
  c.kem_ciphertext = box->kem_ciphertext;
  c.nonce = box->nonce;
  c.ciphertext_len = box->ciphertext.size();
  // The digest is over the ciphertext, so it can be compared without opening the copy; the
  // acknowledgement repeats it.
  c.ciphertext_digest = blake3_hash(box->ciphertext);
  auto sig = sign_statement(device_key, proto::archive_copy_signing_bytes(c));
  if (!sig) return std::unexpected(sig.error());
  c.signature = *sig;
  // Moved last, because the length and digest above still read box->ciphertext.
  out.ciphertext = std::move(box->ciphertext);
  return out;
}

ArchiveResult<proto::ArchiveAck> sign_archive_ack(const IdentityKey& node_key,
                                                  const proto::ArchiveCopy& copy,
                                                  std::uint64_t confirmed_at) {
  proto::ArchiveAck ack{
      copy.org_id, copy.device_id, copy.seq, copy.copy_id, copy.ciphertext_digest, confirmed_at,
      {}};
  auto sig = sign_statement(node_key, proto::archive_ack_signing_bytes(ack));
  if (!sig) return std::unexpected(sig.error());
  ack.signature = *sig;
  return ack;
}

ArchiveResult<void> verify_archive_ack(const proto::ArchiveAck& ack,
                                       const proto::ArchiveNodeCard& node_card,
                                       const proto::ArchiveCopy& copy) {
  // Ties the acknowledgement to this exact copy before the signature is checked, so a valid one
  // for another sequence number or ciphertext gives Mismatch. confirmed_at has no counterpart in
  // the copy and is not compared.
  if (ack.org_id != copy.org_id || ack.device_id != copy.device_id || ack.seq != copy.seq ||
      ack.copy_id != copy.copy_id || ack.ciphertext_digest != copy.ciphertext_digest) {
    return std::unexpected(ArchiveError::Mismatch);
  }
  // The identity key is taken from node_card as given, so the card should already have passed
  // verify_archive_node_card.
  return verify_statement(node_card.node.identity_key, proto::archive_ack_signing_bytes(ack),
                          ack.signature);
}

}  // namespace vantrel::crypto
