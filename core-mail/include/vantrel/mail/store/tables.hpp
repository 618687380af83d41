/*
 * Names where each kind of mail record lives and how its row is addressed, as compile-time
 * constants and small pure functions that neither touch the store nor keep state. Code reaching a
 * record pairs a `MailTable` entry with a row id: a plain id, one of the fixed rows, or the result
 * of a `*_row_id` function. The entry supplies the table name and the words for errors. The
 * `row_id` texts are not evaluated, so a function and the text describing it have to be changed
 * together, and changing how an id is formed makes rows stored under the old form unreachable.
 */
#pragma once
// The catalogue of the mail tables: each table's name as stored, how its row ids are formed, and
// the word its failures name ("malformed <word>", "too large: <word>"). Every mail-store module
// takes its names, row ids and words from here.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/store/item_id.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

using proto::Id16;
using store::RowId;

// Entries are filled by position and four of the fields are plain text, so reordering them would
// still compile and silently mix up names and error words. The views own nothing; the entries
// below point at string literals, which live as long as the program.
struct MailTable {
  std::string_view name;
  std::string_view word;        // the record's word in read failures
  std::string_view write_word;  // the word of a failed write, when it differs (else `word`)
  std::string_view row_id;      // how the row id is formed, for the catalogue's readers
  // For `kOutboxRcpt` this gives "outbox record" while reads fail with "outbox recipient"; for
  // `kOutboxMsg`, whose `write_word` is `{}`, both are "outbox record".
  constexpr std::string_view written_word() const noexcept {
    return write_word.empty() ? word : write_word;
  }
};

namespace tables {
// Shares its word and its row id form with `kOutboxAtt`, so an error text alone does not tell
// which of the two tables failed.
inline constexpr MailTable kOutboxMsg{"outbox_msg", "outbox record", {}, "message id"};
inline constexpr MailTable kOutboxAtt{"outbox_att", "outbox record", {}, "message id"};
inline constexpr MailTable kOutboxRcpt{"outbox_rcpt", "outbox recipient", "outbox record",
                                       "blake3(message id, be32 index)"};
inline constexpr MailTable kOutboxReach{
    "outbox_reach", "outbox reach", {}, "blake3(message id, be32 index)"};
inline constexpr MailTable kMailItem{"mail_item", "mail record", {}, "message id"};
inline constexpr MailTable kMailTomb{
    "mail_tomb", "tombstone", {}, "blake3(delete key, message id)"};
// This and the next five entries are single rows of one table, so the name "mail_state" does not
// identify the record; the matching fixed row id must go with it.
inline constexpr MailTable kMailStateMeta{"mail_state", "mailbox meta", {}, "00..01"};
inline constexpr MailTable kMailStateRetention{"mail_state", "retention", {}, "00..02"};
inline constexpr MailTable kMailStateBook{"mail_state", "book", {}, "00..03"};
inline constexpr MailTable kMailStatePrivacy{"mail_state", "privacy", {}, "00..04"};
inline constexpr MailTable kMailStateOwnSeen{"mail_state", "own seen", {}, "00..05"};
inline constexpr MailTable kMailStateHoldPolicy{"mail_state", "hold policy", {}, "00..06"};
inline constexpr MailTable kMailTombAhead{
    "mail_tomb_ahead", "tomb ahead", {}, "blake3(\"tomb-ahead\", sender)"};
inline constexpr MailTable kInbox{"inbox", "inbox record", {}, "blake3(sender device, message id)"};
inline constexpr MailTable kSentContent{"sent_content", "sent record", "inbox record",
                                        "message id"};
inline constexpr MailTable kAttachmentChunk{
    "attachment_chunk", "chunk record", {}, "blake3(attachment item, be32 chunk index)"};
inline constexpr MailTable kArchiveOut{"archive_out", "archive copy", {}, "archive copy id"};
inline constexpr MailTable kArchiveMeta{"archive_meta", "archive meta", {}, "16 x 5A"};
inline constexpr MailTable kArchiveNoticeOut{
    "archive_notice_out", "archive notice", {}, "blake3(peer address, peer device)"};
inline constexpr MailTable kArchiveNoticeIn{
    "archive_notice_in", "archive notice", {}, "blake3(sender address, 16 x 00)"};
inline constexpr MailTable kDeleteOut{
    "delete_out", "pending delete", {}, "blake3(message id, recipient address)"};
inline constexpr MailTable kReceiptOut{
    "receipt_out", "pending receipt", {}, "content id of the inbox row"};
inline constexpr MailTable kIntroOut{
    "intro_out", "pending introduction", {}, "blake3(\"introduction\", recipient, introduced)"};
inline constexpr MailTable kCardOut{"card_out", "card target", {}, "blake3(\"card-out\", target)"};
inline constexpr MailTable kCardSelf{"card_self", "card", {}, "16 x CA"};
inline constexpr MailTable kContactOut{
    "contact_out", "pending contact frame", {}, "blake3(\"contact-frame\", recipient, frame id)"};
inline constexpr MailTable kContactAcceptOut{"contact_accept_out",
                                             "pending acceptance",
                                             {},
                                             "blake3(\"contact-accept\", recipient, record id)"};
inline constexpr MailTable kContactKeys{"contact_keys", "keys", {}, "blake3(address)"};
inline constexpr MailTable kContact{"contact", "contact", {}, "blake3(address)"};
inline constexpr MailTable kSession{"session", "session", {}, "peer device id"};
inline constexpr MailTable kSessionRx{"session_rx", "session", {}, "peer device id"};
// An entry added to the catalogue must also join `kMailTables`, whose size is written out: one
// initialiser too many fails to compile, while one too few leaves a last element with empty texts.
inline constexpr MailTable kSessionReplay{"session_replay", "replay ids", {}, "peer device id"};
}  // namespace tables

// The thirty-two rows of the catalogue, in its order (the six rows of "mail_state" apart).
inline constexpr std::array<MailTable, 32> kMailTables{
    tables::kOutboxMsg,        tables::kOutboxAtt,
    tables::kOutboxRcpt,       tables::kOutboxReach,
    tables::kMailItem,         tables::kMailTomb,
    tables::kMailStateMeta,    tables::kMailStateRetention,
    tables::kMailStateBook,    tables::kMailStatePrivacy,
    tables::kMailStateOwnSeen, tables::kMailStateHoldPolicy,
    tables::kMailTombAhead,    tables::kInbox,
    tables::kSentContent,      tables::kAttachmentChunk,
    tables::kArchiveOut,       tables::kArchiveMeta,
    tables::kArchiveNoticeOut, tables::kArchiveNoticeIn,
    tables::kDeleteOut,        tables::kReceiptOut,
    tables::kIntroOut,         tables::kCardOut,
    tables::kCardSelf,         tables::kContactOut,
    tables::kContactAcceptOut, tables::kContactKeys,
    tables::kContact,          tables::kSession,
    tables::kSessionRx,        tables::kSessionReplay};

// Fixed rows.
inline constexpr RowId kMailboxMetaRow = store::fixed_row_id(1);
// The number is what separates this record from the others in "mail_state": 2 here matches
// "00..02" in `kMailStateRetention`, and reusing a number would put two records on one row.
inline constexpr RowId kRetentionRow = store::fixed_row_id(2);
inline constexpr RowId kContactBookRow = store::fixed_row_id(3);
inline constexpr RowId kPrivacyRow = store::fixed_row_id(4);
inline constexpr RowId kOwnSeenRow = store::fixed_row_id(5);
inline constexpr RowId kHoldPolicyRow = store::fixed_row_id(6);
inline constexpr RowId kArchiveMetaRow = store::repeated_row_id(0x5A);
inline constexpr RowId kCardSelfRow = store::repeated_row_id(0xCA);

// Derived rows. Texts enter as their UTF-8 bytes, ids as their 16 bytes.
inline RowId recipient_row_id(const Id16& message_id, std::uint32_t index) noexcept {
  // Serves both `outbox_rcpt` and `outbox_reach`, so one recipient has the same row id in both
  // tables. The index enters as four big-endian bytes, 1 as 00 00 00 01, which ties the row to the
  // recipient's position in the message.
  return store::derived_row_id(message_id, store::be32(index));
}
inline RowId tombstone_row_id(std::string_view delete_key, const Id16& message_id) noexcept {
  // The order of the parts belongs to the id: the delete key comes first here, whereas
  // `delete_out_row_id` puts the message id first.
  return store::derived_row_id(delete_key, message_id);
}
inline RowId tomb_ahead_row_id(std::string_view sender) noexcept {
  return store::derived_row_id("tomb-ahead", sender);
}
inline RowId content_row_id(const Id16& sender_device, const Id16& message_id) noexcept {
  // Both parameters are `Id16`, so swapped arguments compile and yield a different row.
  return store::derived_row_id(sender_device, message_id);
}
inline RowId chunk_row_id(const store::ItemId& attachment_item, std::uint32_t index) noexcept {
  // Keyed by the attachment's store item, not by the message, so chunk 0 of two attachments of one
  // message falls on different rows.
  return store::derived_row_id(attachment_item.bytes, store::be32(index));
}
inline RowId archive_notice_out_row_id(std::string_view peer, const Id16& peer_device) noexcept {
  return store::derived_row_id(peer, peer_device);
}
inline RowId archive_notice_in_row_id(std::string_view sender) noexcept {
  // The zero-filled id stands where the outgoing form has the peer device, so there is one row per
  // sender address, whichever device sent the notice.
  return store::derived_row_id(sender, Id16{});
}
inline RowId delete_out_row_id(const Id16& message_id, std::string_view recipient) noexcept {
  return store::derived_row_id(message_id, recipient);
}
inline RowId intro_out_row_id(std::string_view recipient, std::string_view introduced) noexcept {
  // Direction matters: introducing B to A and introducing A to B give two different rows, and both
  // parameters being text, a swap compiles.
  return store::derived_row_id("introduction", recipient, introduced);
}
inline RowId card_out_row_id(std::string_view target) noexcept {
  return store::derived_row_id("card-out", target);
}
inline RowId contact_out_row_id(std::string_view recipient, const Id16& frame_id) noexcept {
  return store::derived_row_id("contact-frame", recipient, frame_id);
}
inline RowId contact_accept_out_row_id(std::string_view recipient, const Id16& record_id) noexcept {
  // Same shape as `contact_out_row_id`; the leading label keeps the two kinds of id apart even for
  // an equal recipient and id.
  return store::derived_row_id("contact-accept", recipient, record_id);
}
// The row of a contact's record and of its keys.
inline RowId contact_row_id(std::string_view address) noexcept {
  // The address is used byte for byte with no normalising here, so a different spelling or letter
  // case leads to another row. `kContact` and `kContactKeys` share this id, each in its own table.
  return store::derived_row_id(address);
}

}  // namespace vantrel::mail
