#pragma once
// Sealing a message's content once for all its recipients, and the key record that each
// recipient device gets through its ratchet session.
//
// The content record (`MessageContent`) is signed with the sender's hybrid identity key over
// "vantrel/v1/message-sig" and the BLAKE3 hash of its first thirteen fields, encoded with version
// 0 and sealed with XChaCha20-Poly1305 under a fresh content key and nonce, the associated data
// binding the message id and the sending device (content_ad). The blind copies stay out of the
// content: they travel only in the key records of blind-copy recipients that carry the list.
// Every failure is one ContentError code; nothing is stored here.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/crypto/delivery/ratchet.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/sealing/associated_data.hpp"
#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/proto/mail/message_content.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kMessageSigLabel = "vantrel/v1/message-sig";
inline constexpr std::size_t kMessageSigBytesLen = 54;
inline constexpr std::size_t kMaxMessageRecipients = 100;
inline constexpr std::size_t kMaxMessageAttachments = 100;
inline constexpr std::uint64_t kContentChunkSize = 1'048'576;
inline constexpr std::uint64_t kMaxAttachmentSize = 2'147'483'648;                // 2 GiB
inline constexpr std::uint64_t kMaxAttachmentsTotal = 4'294'967'296;              // 4 GiB
inline constexpr std::size_t kMaxSealedContent = proto::kOutboxMaxSealedContent;  // 32 MiB

using MessageSigBytes = std::array<std::uint8_t, kMessageSigBytesLen>;

// A message as the sender composed it: the content to sign and seal, and the blind copies that
// stay out of it.
struct OutgoingMessage {
  proto::MessageContent content;
  std::vector<proto::MailParty> bcc;
};

// What sealing gives: the envelope, the blind copies taken out of the message, the envelope's
// digest and the content key (wiped when dropped).
struct SealedContent {
  proto::OutboxEnvelope envelope;
  std::vector<proto::MailParty> bcc;
  proto::Digest32 envelope_digest{};
  proto::ContentKey content_key;
};

// The label followed by BLAKE3 over the content's first thirteen fields (no version, no
// signature).
std::expected<MessageSigBytes, ContentError> message_sig_bytes(
    const proto::MessageContent& content);

// The bounds of sealing: at most 100 attachments, each at most 2 GiB with one chunk digest per
// started MiB, at most 4 GiB together (summed with saturation, checked after the last).
// BadAttachments otherwise.
std::expected<void, ContentError> check_attachment_bounds(
    std::span<const proto::AttachmentRef> attachments);
// Signs and seals under a fresh key and nonce; the content takes `message_id` as its id and the
// signature it gets. Order: randomness, recipients (to + cc + bcc at most 100), attachments,
// signed bytes, signature, encoding, sealing, the 32 MiB bound, the envelope's digest.
std::expected<SealedContent, ContentError> seal_message_content(
    OutgoingMessage message, const IdentityKey& identity_key, const proto::DeviceId& sender_device,
    const proto::Id16& message_id);
// The sealed message with the signed content record it carries (the sender keeps it as its sent
// copy); a message id is drawn first when none is given.
struct SignedSeal {
  SealedContent sealed;
  proto::MessageContent content;
};
std::expected<SignedSeal, ContentError> seal_and_keep_content(
    OutgoingMessage message, const IdentityKey& identity_key, const proto::DeviceId& sender_device,
    const std::optional<proto::Id16>& message_id);
// The same with a message id drawn first.
std::expected<SealedContent, ContentError> seal_content_with(OutgoingMessage message,
                                                             const IdentityKey& identity_key,
                                                             const proto::DeviceId& sender_device);
// Seals an already signed content record again under a fresh key and nonce (a stored message
// served to another device); no blind copies.
std::expected<SealedContent, ContentError> seal_content_record(
    const proto::MessageContent& record, const proto::Id16& message_id,
    const proto::DeviceId& sender_device);

// The key record of one recipient device, sealed with its session (advanced by the sealing): the
// message id, content key and digest of `sealed`, the flag and the optional list given.
// Encoding when the record cannot be written, CryptoFailed when the ratchet fails.
std::expected<proto::RatchetMessage, ContentError> seal_key_record_with(
    const SealedContent& sealed, bool flag, const std::optional<proto::MailPartyList>& bcc,
    RatchetSession& session, std::uint64_t now);
// By the recipient's kind: BlindWithList gives flag 0 and the message's blind copies, the other
// kinds the flag of their value and no list. TooManyRecipients for a list over 100.
std::expected<proto::RatchetMessage, ContentError> seal_key_record(const SealedContent& sealed,
                                                                   proto::RecipientKind kind,
                                                                   RatchetSession& session,
                                                                   std::uint64_t now);

}  // namespace vantrel::crypto
