#pragma once
// The plaintext a member's device seals to the organisation's archive node for one message:
// a head of its own, the message block the mail store keeps for every message (sender,
// recipients, subject, sent state, bodies, attachments, reply reference, signature), and the
// message's optional extra parts. Sealing and signing the copy are in core-crypto
// (seal_archive_copy in vantrel/crypto/org/archive.hpp, which takes this record).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/mail/mail_party.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kArchivedAttachmentsMax = 100;
inline constexpr std::size_t kArchivedLabelsMax = 100;

struct ArchivedAttachment {
  std::string name;
  std::string media_type;
  std::uint64_t size = 0;
  Digest32 digest{};
  Bytes key_material;
  Digest32 list_digest{};
  VANTREL_FIELDS(name, media_type, size, digest, key_material, list_digest)
  friend bool operator==(const ArchivedAttachment&, const ArchivedAttachment&) = default;
};

// The mail store's message block, in its order and form.
struct ArchivedMessageCore {
  MailParty sender;
  MailPartyList to;
  MailPartyList cc;
  MailSubject subject;
  std::uint64_t sent_at = 0;
  Id16 thread_id{};
  std::optional<Id16> in_reply_to;
  BoundedList<std::uint8_t, kArchivedLabelsMax> flags;
  MessageOptions sent_state;
  MailBody text_body;
  MailBody html_body;
  BoundedList<ArchivedAttachment, kArchivedAttachmentsMax> attachments;
  std::optional<ArchivedReplyRef> reply_to;
  HybridSignature signature;
  VANTREL_FIELDS(sender, to, cc, subject, sent_at, thread_id, in_reply_to, flags, sent_state,
                 text_body, html_body, attachments, reply_to, signature)
  friend bool operator==(const ArchivedMessageCore&, const ArchivedMessageCore&) = default;
};

// Written with the version 0 in front (encode_versioned). The head's fields are carried as the
// archive code fills them.
struct ArchivedMessage {
  std::uint8_t kind = 0;
  std::string folder;
  Id16 message_id{};
  std::string account;
  Id16 device_id{};
  std::uint64_t stored_at = 0;
  std::vector<MailParty> bcc;
  ArchivedMessageCore core;
  std::vector<std::optional<Bytes>> extra_parts;
  VANTREL_FIELDS(kind, folder, message_id, account, device_id, stored_at, bcc, core, extra_parts)
  friend bool operator==(const ArchivedMessage&, const ArchivedMessage&) = default;
};

std::expected<Bytes, ProtoError> encode_archived_message(const ArchivedMessage& message);
std::expected<Bytes, ProtoError> encode_archived_message_core(const ArchivedMessageCore& core);
std::expected<Bytes, ProtoError> encode_archived_attachment(const ArchivedAttachment& attachment);

}  // namespace vantrel::proto
