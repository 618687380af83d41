#pragma once
// The mailbox's entry for one message (`MailItem`), its stored row (`MailRecord`, table
// "mail_item"), the tombstone of a deleted message and the privacy settings of the mailbox.
// Versioned records, read with decode_versioned.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/mail/mail_party.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kMailReferencesMax = 100;
inline constexpr std::size_t kMailOwnedItemsMax = 100;

// The folder a message is filed in: 0 inbox, 1 sent, 2 drafts, 3 outbox, 4 archive, 5 trash,
// 6 a user folder (followed by its node id), 7 support, 8 spam. Written as the number, then the
// node id for number 6 only; a number above 8 is refused.
struct FolderRef {
  static constexpr std::uint32_t kInbox = 0, kSent = 1, kDrafts = 2, kOutbox = 3, kArchive = 4,
                                 kTrash = 5, kUser = 6, kSupport = 7, kSpam = 8;
  std::uint32_t number = kInbox;
  std::uint32_t node = 0;  // meaningful for kUser only, and 0 otherwise

  static constexpr FolderRef of(std::uint32_t n) noexcept { return {n, 0}; }
  static constexpr FolderRef user(std::uint32_t node_id) noexcept { return {kUser, node_id}; }
  friend bool operator==(const FolderRef&, const FolderRef&) = default;
};

template <>
struct Codec<FolderRef> {
  template <class Sink>
  static WireResult encode(Sink& s, const FolderRef& f) {
    if (auto r = put_varint(s, f.number); !r) return r;
    if (f.number == FolderRef::kUser) return put_varint(s, f.node);
    return {};
  }
  static WireResult decode(Reader& r, FolderRef& f) {
    auto n = r.varint<std::uint32_t>();
    if (!n) return wire_fail(n.error());
    if (*n > FolderRef::kSpam) return wire_fail(WireErrorKind::Custom);
    f = FolderRef::of(*n);
    if (*n == FolderRef::kUser) {
      auto node = r.varint<std::uint32_t>();
      if (!node) return wire_fail(node.error());
      f.node = *node;
    }
    return {};
  }
};

// How a message came to the mailbox; a new entry starts in inbox, outbox, drafts or archive.
enum class MailOrigin : std::uint8_t { Received = 0, Sent = 1, Draft = 2, Imported = 3 };
VANTREL_WIRE_ENUM(MailOrigin, Imported)

// The folder a new entry of that origin starts in.
constexpr FolderRef initial_folder(MailOrigin o) noexcept {
  switch (o) {
    case MailOrigin::Received:
      return FolderRef::of(FolderRef::kInbox);
    case MailOrigin::Sent:
      return FolderRef::of(FolderRef::kOutbox);
    case MailOrigin::Draft:
      return FolderRef::of(FolderRef::kDrafts);
    case MailOrigin::Imported:
      break;
  }
  return FolderRef::of(FolderRef::kArchive);
}

// One message of the mailbox. `references` carries no bound of its own (the loaders refuse more
// than 100); the reader reserves for at most 65,536 ids ahead.
struct MailItem {
  Id16 id{};          // the entry's key and its "mail_item" row id
  Id16 message_id{};  // the conversation key: the content's message id
  std::optional<Id16> in_reply_to;
  std::vector<Id16> references;
  std::uint64_t date = 0;  // Unix seconds
  MailOrigin origin = MailOrigin::Received;
  FolderRef folder;
  std::optional<FolderRef> previous_folder;
  std::set<std::uint32_t> labels;
  bool read = false;
  bool starred = false;
  bool pinned = false;
  bool kept = false;  // with starred and pinned: exempt from retention and the 90-day sweep
  std::optional<std::uint64_t> snoozed_until;
  bool has_attachments = false;
  std::uint64_t size = 0;
  std::optional<std::string> sender;  // a received message's sender address: its delete key
  std::optional<std::uint64_t> read_at;
  std::optional<std::uint64_t> expires_at;
  VANTREL_FIELDS(id, message_id, in_reply_to, references, date, origin, folder, previous_folder,
                 labels, read, starred, pinned, kept, snoozed_until, has_attachments, size, sender,
                 read_at, expires_at)
  friend bool operator==(const MailItem&, const MailItem&) = default;
};

// The payload of a "mail_item" row: the entry, then the row id of the received message's
// "inbox" row (its content id) and the store items of its attachments.
struct MailRecord {
  MailItem item;
  std::optional<Id16> content_id;
  BoundedList<Id16, kMailOwnedItemsMax> attachment_items;
  VANTREL_FIELDS(item, content_id, attachment_items)
  friend bool operator==(const MailRecord&, const MailRecord&) = default;
};

// A stored mail record: the versioned decode, then the bound on the references, refused as
// LengthError{count, 100}.
std::expected<MailRecord, ProtoError> decode_mail_record_bounded(ByteView payload);

// A "mail_tomb" row: when the message was deleted. Written once.
struct TombstoneRecord {
  std::uint64_t deleted_at = 0;
  VANTREL_FIELDS(deleted_at)
  friend bool operator==(const TombstoneRecord&, const TombstoneRecord&) = default;
};

// A "mail_tomb_ahead" row: the tombstones one sender's delete requests left for messages not
// (yet) here, oldest first, so that a sender can never hold more than 1,000 of them.
inline constexpr std::size_t kTombAheadMax = 1000;
struct TombAheadEntry {
  Id16 message_id{};
  std::uint64_t deleted_at = 0;
  VANTREL_FIELDS(message_id, deleted_at)
  friend bool operator==(const TombAheadEntry&, const TombAheadEntry&) = default;
};
struct TombAheadLedger {
  BoundedList<TombAheadEntry, kTombAheadMax> entries;
  VANTREL_FIELDS(entries)
  friend bool operator==(const TombAheadLedger&, const TombAheadLedger&) = default;
};

// The "hold policy" row: the hold values the retention record does not carry (the trash age in
// seconds and whether every message is held), so that a hold survives a restart.
struct HoldPolicyRecord {
  std::optional<std::uint64_t> trash_age;
  bool hold_all = false;
  VANTREL_FIELDS(trash_age, hold_all)
  friend bool operator==(const HoldPolicyRecord&, const HoldPolicyRecord&) = default;
};

// Which stored attachments are kept: "all", "last90_days" or "on_demand".
enum class AttachmentPolicy : std::uint8_t { All = 0, Last90Days = 1, OnDemand = 2 };
VANTREL_WIRE_ENUM(AttachmentPolicy, OnDemand)

std::string_view attachment_policy_name(AttachmentPolicy p) noexcept;

// The mailbox's privacy settings ("readReceipts", "attachments"); absent, both are defaults.
struct MailPrivacy {
  bool read_receipts = false;
  AttachmentPolicy attachments = AttachmentPolicy::All;
  VANTREL_FIELDS(read_receipts, attachments)
  friend bool operator==(const MailPrivacy&, const MailPrivacy&) = default;
};

}  // namespace vantrel::proto
