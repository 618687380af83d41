#pragma once
// Archive copies: when the organisation archives mail, every message is also sealed for its
// archive node and queued here until the node confirms it. One "archive_out" row and one item
// per copy, the sealed bytes in blobs of that item (8 MiB each, the last shorter), and the one
// "archive_meta" row with the sequence counter, the confirmation count and what was announced.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/proto/org/archive.hpp"
#include "vantrel/proto/org/archived_message.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kArchiveBlobSize = 8'388'608;              // 8 MiB
inline constexpr std::uint64_t kArchiveAttachmentMax = 26'214'400;      // 25 MiB
inline constexpr std::uint64_t kArchiveAttachmentsBudget = 62'914'560;  // 60 MiB
inline constexpr std::size_t kArchiveNotifiedReserve = 21'845;

// The organisation's archive arrangement as the engine holds it.
struct ArchiveSettings {
  std::array<std::uint8_t, 32> org_id{};
  std::string org_name;
  std::uint32_t keep_days = 0;
  proto::ArchiveNodeCard node;  // the archive node's card: its keys
};

// Who signs the copies: the own device's identity key and id, and the account's address text.
struct ArchiveSigner {
  const crypto::IdentityKey* identity = nullptr;
  proto::DeviceId device_id{};
  std::string address;
};

enum class ArchiveDirection : std::uint8_t { Sent = 0, Received = 1 };
VANTREL_WIRE_ENUM(ArchiveDirection, Received)

struct NotifiedDevice {
  std::string address;
  proto::DeviceId device_id{};
  bool archived = false;
  VANTREL_FIELDS(address, device_id, archived)
  friend bool operator==(const NotifiedDevice&, const NotifiedDevice&) = default;
};
struct ArchiveAnnounced {
  std::array<std::uint8_t, 32> org_id{};
  std::string org_name;
  VANTREL_FIELDS(org_id, org_name)
  friend bool operator==(const ArchiveAnnounced&, const ArchiveAnnounced&) = default;
};
// The "archive_meta" row; absent it reads as this default.
struct ArchiveMeta {
  std::uint64_t last_seq = 0;
  std::uint64_t confirmed = 0;
  std::optional<std::uint64_t> last_confirmed_at;
  std::optional<ArchiveAnnounced> announced;
  std::vector<NotifiedDevice> notified;
  VANTREL_FIELDS(last_seq, confirmed, last_confirmed_at, announced, notified)
  friend bool operator==(const ArchiveMeta&, const ArchiveMeta&) = default;
};

// An "archive_out" row: the signed header, the message, its direction and the blobs in order.
struct ArchiveCopy {
  proto::ArchiveCopy header;
  proto::Id16 message_id{};
  ArchiveDirection direction = ArchiveDirection::Received;
  std::vector<store::BlobId> blob_ids;
  VANTREL_FIELDS(header, message_id, direction, blob_ids)
  friend bool operator==(const ArchiveCopy&, const ArchiveCopy&) = default;
};

struct QueuedArchiveCopy {
  std::uint64_t seq = 0;
  proto::Id16 copy_id{};
  proto::Id16 message_id{};
  std::uint64_t queued_at = 0;
  ArchiveDirection direction = ArchiveDirection::Received;
  std::array<std::uint8_t, 32> org_id{};  // the organisation whose archive the copy is for
  friend bool operator==(const QueuedArchiveCopy&, const QueuedArchiveCopy&) = default;
};

// --- reads ---

MailResult<ArchiveMeta> load_archive_meta(store::Store& store);
// seq -> (copy id, message id, queued_at, direction); a later row of the same seq replaces.
MailResult<std::map<std::uint64_t, QueuedArchiveCopy>> list_archive_copies(store::Store& store);
struct LoadedArchiveCopy {
  ArchiveCopy copy;
  std::vector<std::uint8_t> sealed;
  bool blobwise = false;  // `sealed` left empty: the blobs are read one by one (load_archive_blob)
};
// None when not queued; a missing blob is Malformed "archive copy blob", blobs that do not add up
// to the sealed length Malformed "archive copy length" (more blob ids than the length needs:
// "archive copy blob"; the row's blob count is checked before any blob is read).
MailResult<std::optional<LoadedArchiveCopy>> load_archive_copy(store::Store& store,
                                                               const proto::Id16& copy_id);
// The number of blobs a copy of `sealed_len` bytes is stored in.
std::size_t archive_blob_count(std::uint64_t sealed_len);
// The copy's blob `index`, checked to be the length its place asks (8 MiB, the last the rest);
// the errors of load_archive_copy.
MailResult<crypto::SecretBytes> load_archive_blob(store::Store& store, const ArchiveCopy& copy,
                                                  std::size_t index);
// The copies of `copy_ids` in order (none for one not queued), in one pass over the store: it
// stops before the next copy once `byte_budget` sealed bytes are counted, so it answers at least
// one and a prefix of the list. A copy stored in more than one blob comes `blobwise`, its row
// only, so its sender reads the next blob while the last goes out. The errors of
// load_archive_copy.
MailResult<std::vector<std::optional<LoadedArchiveCopy>>> load_archive_copies(
    store::Store& store, std::span<const proto::Id16> copy_ids, std::uint64_t byte_budget);

// --- writes ---

// Inside the caller's transaction: the next seq (1 with no meta row; Malformed "archive seq"
// when the last is the largest u64), the message sealed and signed for the node (Malformed
// "archive copy"), a new item with the sealed bytes in 8 MiB blobs, the row, and the meta.
MailResult<QueuedArchiveCopy> archive_copy_insert(
    store::StoreTxn& txn, const ArchiveSettings& settings, const ArchiveSigner& signer,
    const proto::ArchivedMessage& message, ArchiveDirection direction, std::uint64_t queued_at);
// The same in one transaction of its own.
MailResult<QueuedArchiveCopy> queue_archive_copy(
    store::Store& store, const ArchiveSettings& settings, const ArchiveSigner& signer,
    const proto::ArchivedMessage& message, ArchiveDirection direction, std::uint64_t queued_at);
MailResult<void> save_archive_meta(store::StoreTxn& txn, const ArchiveMeta& meta);
MailResult<void> save_archive_meta_txn(store::Store& store, const ArchiveMeta& meta);

// One transaction: the copy's item (its row and blobs) deleted and the confirmation counted
// (saturating) with its time. A copy not queued changes nothing.
MailResult<void> confirm_archive_copy(store::Store& store, const proto::Id16& copy_id,
                                      std::uint64_t now_secs);
// The same for several copies in one transaction: the ones still queued are deleted and counted
// together; a held one fails the whole (nothing changes).
MailResult<void> confirm_archive_copies(store::Store& store, std::span<const proto::Id16> copy_ids,
                                        std::uint64_t now_secs);

// --- a received message's copy ---

// The contents of the attachments, one entry per (item, reference) in order: none for one
// declared above 25 MiB or beyond what is left of the message's 60 MiB. Malformed "attachment"
// when one cannot be read, TooLarge "attachment" when its content is above 25 MiB, TooLarge
// "attachments" for more than 100 entries.
MailResult<std::vector<std::optional<proto::Bytes>>> load_attachment_contents(
    store::Store& store,
    std::span<const std::pair<store::ItemId, proto::AttachmentRef>> attachments);

// The archived form of a received (or sent) record: the direction, the folder word it starts in
// ("inbox", "sent"), the own address (over 47 bytes: Malformed "user id"), the sender device, the
// queued time, the blind copies, the content record and the given attachment contents.
MailResult<proto::ArchivedMessage> archived_received_message(
    const proto::MessageRecord& record, const std::string& own_address, std::uint64_t queued_at,
    std::vector<std::optional<proto::Bytes>> contents,
    ArchiveDirection direction = ArchiveDirection::Received);
// The same with the contents loaded, paired to the shorter of the references and items.
MailResult<proto::ArchivedMessage> build_received_archive_message(
    store::Store& store, const std::string& own_address, const proto::MessageRecord& record,
    std::uint64_t queued_at, ArchiveDirection direction = ArchiveDirection::Received);

}  // namespace vantrel::mail
