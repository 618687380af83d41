#pragma once
// The records of a message's content as the mail store keeps and exchanges them: the attachment
// reference, the signed content, the inbox and sent record, the key record a key packet seals,
// and the synced values of the fan-out, stranger and folder or label keys. Every versioned record
// is read with decode_versioned (version 0, the body, nothing after it, the canonical check); the
// key record has no version and is read with decode_canonical.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/mail/mail_party.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kAttachmentNameMaxLen = 255;
inline constexpr std::size_t kAttachmentMimeMaxLen = 127;
inline constexpr std::size_t kAttachmentMaxChunks = 2048;
inline constexpr std::size_t kMessageMaxAttachments = 100;
inline constexpr std::size_t kMailSenderMaxLen = 47;
inline constexpr std::size_t kStrangerMaxIds = 64;

// One attachment of a message. `size` has no bound here: the sealing code allows 2 GiB and
// requires one chunk digest per started MiB.
struct AttachmentRef {
  BoundedString<kAttachmentNameMaxLen> name;
  BoundedString<kAttachmentMimeMaxLen> mime;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> attachment_key{};  // the chunk stream's keys derive from it
  BoundedList<Digest32, kAttachmentMaxChunks> chunks;
  Digest32 plaintext_digest{};  // BLAKE3 of the whole plaintext
  VANTREL_FIELDS(name, mime, size, attachment_key, chunks, plaintext_digest)
  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
};

using AttachmentRefList = BoundedList<AttachmentRef, kMessageMaxAttachments>;

// The content a sender seals and signs. The signature covers "vantrel/v1/message-sig" followed by
// BLAKE3 over the first thirteen fields without a version.
struct MessageContent {
  MailParty from;
  MailPartyList to;
  MailPartyList cc;
  MailSubject subject;
  std::uint64_t time = 0;
  Id16 message_id{};
  std::optional<Id16> in_reply_to;
  MailIdList references;
  MessageOptions options;
  MailBody html_body;
  MailBody text_body;
  AttachmentRefList attachments;
  std::optional<ArchivedReplyRef> origin;
  HybridSignature signature;
  VANTREL_FIELDS(from, to, cc, subject, time, message_id, in_reply_to, references, options,
                 html_body, text_body, attachments, origin, signature)
  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

// The payload of "inbox" and "sent_content" rows: a received or sent message with its content.
struct MessageRecord {
  Id16 message_id{};
  Id16 sender_device{};  // the device that sealed it; the own device on a sent record
  BoundedString<kMailSenderMaxLen> sender;
  std::uint64_t time = 0;  // for a received message, its arrival
  MessageContent content;
  bool key_flag = false;  // the flag of the message's key record
  std::optional<MailPartyList> bcc;
  MailIdList attachment_items;  // the items holding the attachments' chunks, in attachment order
  bool content_complete = false;
  bool read = false;
  VANTREL_FIELDS(message_id, sender_device, sender, time, content, key_flag, bcc, attachment_items,
                 content_complete, read)
  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

// The plaintext of a key packet, sealed for one recipient device; no version. The digest is
// BLAKE3 over the outbox envelope without its version (crypto::envelope_digest).
struct KeyRecord {
  Id16 message_id{};
  std::array<std::uint8_t, 32> content_key{};
  Digest32 content_digest{};
  bool kind = false;
  std::optional<MailPartyList> bcc;
  VANTREL_FIELDS(message_id, content_key, content_digest, kind, bcc)
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// The value of a "sync/fanout/" key: a queued message's content and blind copies, handed to the
// user's other devices.
struct SentCopy {
  MessageContent content;
  MailPartyList bcc;
  VANTREL_FIELDS(content, bcc)
  friend bool operator==(const SentCopy&, const SentCopy&) = default;
};

// The value of a "contacts/strangers/" key.
struct StrangerValue {
  std::uint64_t time = 0;
  BoundedList<Id16, kStrangerMaxIds> ids;
  VANTREL_FIELDS(time, ids)
  friend bool operator==(const StrangerValue&, const StrangerValue&) = default;
};

// The value of a "mail/folder/" or "mail/label/" key.
struct FolderLabelValue {
  std::optional<std::uint32_t> value;
  VANTREL_FIELDS(value)
  friend bool operator==(const FolderLabelValue&, const FolderLabelValue&) = default;
};

// The bytes the attachment digest of a message covers, over any list of chunk-digest lists: a
// varint count of lists, then each list as a varint count and its digests. No version, and
// nothing of the attachments but their chunk digests.
template <class Sink, class Range, class ChunksOf>
WireResult write_chunk_lists(Sink& s, const Range& attachments, ChunksOf&& chunks_of) {
  if (auto r = put_varint(s, static_cast<std::uint64_t>(std::size(attachments))); !r) return r;
  for (const auto& a : attachments) {
    if (auto r = encode_value(s, chunks_of(a)); !r) return r;
  }
  return {};
}

}  // namespace vantrel::proto
