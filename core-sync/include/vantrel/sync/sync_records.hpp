#pragma once
// The records of the sync log and their byte forms: the change an op carries, the key a change
// addresses, the signed op, the meta row and the sync message. Every record lists its fields once
// (VANTREL_FIELDS or a std::variant); its encoder, reader and canonical check all come from the
// record kernel of core-proto, so the signed bytes, the stored op row and an op inside a message
// are written by the same field list.
//
// Fields are bounded types: a text of more than 128 bytes, a value of more than 524,288 bytes or
// a list past its bound cannot be built, so nothing is ever signed that a reader would refuse.
// Values live in vectors whose allocator wipes every block it frees.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/base/secret_codec.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"  // declares crypto::ByteView, which secret_codec.hpp uses
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/sync/sync_error.hpp"

namespace vantrel::sync {

using proto::Bytes;
using proto::ByteView;
using proto::DeviceId;
using proto::Id16;

inline constexpr std::size_t kTextMax = 128;
inline constexpr std::size_t kValueMax = 524'288;
inline constexpr std::size_t kRecordIdsMax = 100;
inline constexpr std::size_t kLabelIdsMax = 1'000;
inline constexpr std::size_t kVectorMax = 256;
inline constexpr std::size_t kMessageOpsMax = 4'096;

inline constexpr std::string_view kSyncOpLabel = "vantrel/v1/sync-op";
inline constexpr std::string_view kSyncMsgLabel = "vantrel/v1/sync-msg";

using SyncText = proto::BoundedString<kTextMax>;
using SyncValue = proto::BoundedBytes<kValueMax, crypto::ZeroingAllocator<std::uint8_t>>;

// One of a mailbox item's four flags.
enum class FlagKind : std::uint32_t { Read = 0, Starred = 1, Pinned = 2, Kept = 3 };
VANTREL_WIRE_ENUM(FlagKind, Kept)

// Where a mailbox item came from.
enum class ItemOrigin : std::uint32_t { Received = 0, Sent = 1, Draft = 2, Imported = 3 };
VANTREL_WIRE_ENUM(ItemOrigin, Imported)

// A mailbox folder: the system folders in the mailbox's numbering, and a folder of the user's own.
namespace folder {
#define VANTREL_SYNC_EMPTY(Name)                                 \
  struct Name {                                                  \
    friend bool operator==(const Name&, const Name&) = default;  \
    friend auto operator<=>(const Name&, const Name&) = default; \
  };
VANTREL_SYNC_EMPTY(Inbox)
VANTREL_SYNC_EMPTY(Sent)
VANTREL_SYNC_EMPTY(Drafts)
VANTREL_SYNC_EMPTY(Outbox)
VANTREL_SYNC_EMPTY(Archive)
VANTREL_SYNC_EMPTY(Trash)
VANTREL_SYNC_EMPTY(Support)
VANTREL_SYNC_EMPTY(Spam)
#undef VANTREL_SYNC_EMPTY
struct User {
  std::uint32_t id = 0;
  VANTREL_FIELDS(id)
  friend bool operator==(const User&, const User&) = default;
  friend auto operator<=>(const User&, const User&) = default;
};
}  // namespace folder
using FolderRef =
    std::variant<folder::Inbox, folder::Sent, folder::Drafts, folder::Outbox, folder::Archive,
                 folder::Trash, folder::User, folder::Support, folder::Spam>;

// What an op does. The sync log stores, orders and hands on these fields without reading them,
// except the values of PathValue and DraftRecord.
namespace change {
struct ItemMeta {
  Id16 item_id{};
  Id16 message_id{};
  std::optional<Id16> in_reply_to;
  proto::BoundedList<Id16, kRecordIdsMax> references;
  std::uint64_t date = 0;
  ItemOrigin origin = ItemOrigin::Received;
  std::optional<SyncText> sender;
  bool has_attachments = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> expires_at;
  VANTREL_FIELDS(item_id, message_id, in_reply_to, references, date, origin, sender,
                 has_attachments, size, expires_at)
  friend bool operator==(const ItemMeta&, const ItemMeta&) = default;
};
struct ItemFlag {
  Id16 item_id{};
  FlagKind flag = FlagKind::Read;
  bool value = false;
  VANTREL_FIELDS(item_id, flag, value)
  friend bool operator==(const ItemFlag&, const ItemFlag&) = default;
};
struct ItemFolder {
  Id16 item_id{};
  FolderRef folder;
  std::optional<FolderRef> previous;
  VANTREL_FIELDS(item_id, folder, previous)
  friend bool operator==(const ItemFolder&, const ItemFolder&) = default;
};
// Deletes every key of the map named by the id, for good.
struct ItemRemoved {
  Id16 item_id{};
  VANTREL_FIELDS(item_id)
  friend bool operator==(const ItemRemoved&, const ItemRemoved&) = default;
};
struct RetentionRuleValue {
  std::uint32_t rule_id = 0;
  std::optional<SyncValue> value;
  VANTREL_FIELDS(rule_id, value)
  friend bool operator==(const RetentionRuleValue&, const RetentionRuleValue&) = default;
};
struct ContactEntry {
  SyncText key;
  std::optional<SyncValue> value;
  VANTREL_FIELDS(key, value)
  friend bool operator==(const ContactEntry&, const ContactEntry&) = default;
};
struct ContactKeysEntry {
  SyncText key;
  std::optional<SyncValue> value;
  VANTREL_FIELDS(key, value)
  friend bool operator==(const ContactKeysEntry&, const ContactKeysEntry&) = default;
};
// A value under a path key ("account/...", "app/...", "mail/meta", ...).
struct PathValue {
  SyncText key;
  std::optional<SyncValue> value;
  VANTREL_FIELDS(key, value)
  friend bool operator==(const PathValue&, const PathValue&) = default;
};
struct SentCopy {
  Id16 message_id{};
  SyncValue value;
  VANTREL_FIELDS(message_id, value)
  friend bool operator==(const SentCopy&, const SentCopy&) = default;
};
struct RecipientStatus {
  Id16 message_id{};
  SyncText recipient;
  Id16 device_id{};
  std::uint64_t at = 0;
  VANTREL_FIELDS(message_id, recipient, device_id, at)
  friend bool operator==(const RecipientStatus&, const RecipientStatus&) = default;
};
struct ItemLabels {
  Id16 item_id{};
  proto::BoundedList<std::uint32_t, kLabelIdsMax> labels;
  VANTREL_FIELDS(item_id, labels)
  friend bool operator==(const ItemLabels&, const ItemLabels&) = default;
};
struct ItemSnooze {
  Id16 item_id{};
  std::optional<std::uint64_t> until;
  VANTREL_FIELDS(item_id, until)
  friend bool operator==(const ItemSnooze&, const ItemSnooze&) = default;
};
struct ItemAttachmentsRemoved {
  Id16 item_id{};
  VANTREL_FIELDS(item_id)
  friend bool operator==(const ItemAttachmentsRemoved&, const ItemAttachmentsRemoved&) = default;
};
// A value under a map id (a draft).
struct DraftRecord {
  Id16 draft_id{};
  std::optional<SyncValue> value;
  VANTREL_FIELDS(draft_id, value)
  friend bool operator==(const DraftRecord&, const DraftRecord&) = default;
};
}  // namespace change

using SyncChange =
    std::variant<change::ItemMeta, change::ItemFlag, change::ItemFolder, change::ItemRemoved,
                 change::RetentionRuleValue, change::ContactEntry, change::ContactKeysEntry,
                 change::PathValue, change::SentCopy, change::RecipientStatus, change::ItemLabels,
                 change::ItemSnooze, change::ItemAttachmentsRemoved, change::DraftRecord>;

// The key of one synced entry, named after the change that sets it. Never encoded. The order of
// keys is the defaulted one: by variant, then field by field (ids and texts bytewise unsigned, a
// proper prefix first; the flag by its index; the rule id numerically).
namespace key {
#define VANTREL_SYNC_ID_KEY(Name)                                \
  struct Name {                                                  \
    Id16 id{};                                                   \
    friend bool operator==(const Name&, const Name&) = default;  \
    friend auto operator<=>(const Name&, const Name&) = default; \
  };
VANTREL_SYNC_ID_KEY(ItemMeta)
VANTREL_SYNC_ID_KEY(ItemFolder)
VANTREL_SYNC_ID_KEY(ItemLabels)
VANTREL_SYNC_ID_KEY(ItemSnooze)
VANTREL_SYNC_ID_KEY(ItemAttachmentsRemoved)
VANTREL_SYNC_ID_KEY(DraftRecord)
VANTREL_SYNC_ID_KEY(SentCopy)
#undef VANTREL_SYNC_ID_KEY
struct ItemFlag {
  Id16 id{};
  FlagKind flag = FlagKind::Read;
  friend bool operator==(const ItemFlag&, const ItemFlag&) = default;
  friend auto operator<=>(const ItemFlag&, const ItemFlag&) = default;
};
struct RecipientStatus {
  Id16 id{};
  SyncText recipient;
  friend bool operator==(const RecipientStatus&, const RecipientStatus&) = default;
  friend auto operator<=>(const RecipientStatus&, const RecipientStatus&) = default;
};
struct RetentionRuleValue {
  std::uint32_t rule_id = 0;
  friend bool operator==(const RetentionRuleValue&, const RetentionRuleValue&) = default;
  friend auto operator<=>(const RetentionRuleValue&, const RetentionRuleValue&) = default;
};
#define VANTREL_SYNC_TEXT_KEY(Name)                              \
  struct Name {                                                  \
    SyncText text;                                               \
    friend bool operator==(const Name&, const Name&) = default;  \
    friend auto operator<=>(const Name&, const Name&) = default; \
  };
VANTREL_SYNC_TEXT_KEY(ContactEntry)
VANTREL_SYNC_TEXT_KEY(ContactKeysEntry)
VANTREL_SYNC_TEXT_KEY(PathValue)
#undef VANTREL_SYNC_TEXT_KEY
}  // namespace key

using SyncKey =
    std::variant<key::ItemMeta, key::ItemFlag, key::ItemFolder, key::ItemLabels, key::ItemSnooze,
                 key::ItemAttachmentsRemoved, key::DraftRecord, key::SentCopy, key::RecipientStatus,
                 key::RetentionRuleValue, key::ContactEntry, key::ContactKeysEntry, key::PathValue>;

inline std::strong_ordering sync_key_cmp(const SyncKey& a, const SyncKey& b) { return a <=> b; }

// The op before signing: op id, replica, time, counter, change. Its encoding is the op body of
// the signed bytes, of the stored row and of an op inside a message.
struct UnsignedOp {
  Id16 op_id{};
  DeviceId replica{};
  std::uint64_t time = 0;
  std::uint32_t counter = 0;
  SyncChange change;
  VANTREL_FIELDS(op_id, replica, time, counter, change)
  friend bool operator==(const UnsignedOp&, const UnsignedOp&) = default;
};

// One signed op: the body, then the 3,373 signature bytes without a length.
struct SyncOp {
  UnsignedOp body;
  proto::HybridSignature signature;
  VANTREL_FIELDS(body, signature)
  friend bool operator==(const SyncOp&, const SyncOp&) = default;

  const Id16& op_id() const noexcept { return body.op_id; }
  const DeviceId& replica() const noexcept { return body.replica; }
  std::uint64_t time() const noexcept { return body.time; }
  std::uint32_t counter() const noexcept { return body.counter; }
  const SyncChange& change() const noexcept { return body.change; }
};

// Ops are immutable once built: the log, the pending sets, the lists of missing ops and the
// message chunks share one copy.
using SyncOpRef = std::shared_ptr<const SyncOp>;

struct VectorEntry {
  DeviceId replica{};
  std::uint64_t time = 0;
  std::uint32_t counter = 0;
  VANTREL_FIELDS(replica, time, counter)
  friend bool operator==(const VectorEntry&, const VectorEntry&) = default;
};
using VectorList = proto::BoundedList<VectorEntry, kVectorMax>;

// The record of the "sync_meta" row.
struct SyncMeta {
  std::uint64_t clock_time = 0;
  std::uint32_t clock_counter = 0;
  VectorList vector;
  std::optional<std::uint64_t> last_prune;
  VANTREL_FIELDS(clock_time, clock_counter, vector, last_prune)
  friend bool operator==(const SyncMeta&, const SyncMeta&) = default;
};

// The messages two devices of an account exchange.
namespace msg {
// The sender's version vector.
struct Vector {
  VectorList entries;
  VANTREL_FIELDS(entries)
  friend bool operator==(const Vector&, const Vector&) = default;
};
// Ops the receiver lacks; `last` marks the final message of a batch.
struct Ops {
  proto::BoundedList<SyncOpRef, kMessageOpsMax> ops;
  bool last = false;
  VANTREL_FIELDS(ops, last)
  friend bool operator==(const Ops& a, const Ops& b);
};
// The request of the fetch-and-sync exchange for one mailbox item.
struct FetchItem {
  Id16 item_id{};
  VANTREL_FIELDS(item_id)
  friend bool operator==(const FetchItem&, const FetchItem&) = default;
};
// The answer that the asked device does not have the item.
struct ItemUnavailable {
  Id16 item_id{};
  VANTREL_FIELDS(item_id)
  friend bool operator==(const ItemUnavailable&, const ItemUnavailable&) = default;
};
}  // namespace msg

using SyncMsg = std::variant<msg::Vector, msg::Ops, msg::FetchItem, msg::ItemUnavailable>;

// --- byte forms ---

// Appends the op body (op id, replica, time, counter, change) to `out`.
SyncResult<void> encode_sync_op_body(const UnsignedOp& op, crypto::SecretBytes& out);
// The stored op: 0x00, the body, the 3,373 signature bytes, in one wiping buffer of exact size.
SyncResult<crypto::SecretBytes> encode_sync_op(const SyncOp& op);
// The meta row: 0x00, then the record.
SyncResult<crypto::SecretBytes> encode_sync_meta(const SyncMeta& meta);
// The message record: 0x00, then the message (each op as its body and its signature bytes).
SyncResult<crypto::SecretBytes> encode_sync_msg_record(const SyncMsg& m);

// Readers: version 0 only, every field within its bound, nothing after the record, and the
// record must encode again to exactly the input. Every refusal is Corrupt. Op ids are not
// checked here: the callers recompute them.
SyncResult<SyncOp> decode_sync_op_row(ByteView bytes);
SyncResult<SyncMeta> decode_sync_meta(ByteView bytes);
SyncResult<SyncMsg> decode_sync_msg_record(ByteView bytes);

// The number of bytes of the stored form of `op`.
std::size_t sync_op_stored_size(const SyncOp& op);

}  // namespace vantrel::sync

namespace vantrel::proto {

// A shared op has the wire form of the op itself; reading one builds a fresh op.
template <>
struct Codec<sync::SyncOpRef> {
  template <class Sink>
  static WireResult encode(Sink& s, const sync::SyncOpRef& v) {
    if (!v) return wire_fail(WireErrorKind::CustomWrite);
    return encode_value(s, *v);
  }
  // Out of line: the op's reader is compiled once, in core-sync, not in every unit that
  // includes this header.
  static WireResult decode(Reader& r, sync::SyncOpRef& v);
};

}  // namespace vantrel::proto
