#pragma once
// The per-item records beside the mail items: saved drafts ("app_draft") with their attachment
// contents in blob chains, the source bytes of imported messages ("app_import") and the forward
// records of drafts ("app_forward"); the check and conversion of a draft into the outgoing
// message, and the snapshot of the shared display-name list. Called inside store jobs that hold
// the store; nothing here takes a lock of its own but `read_shared_list`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/mail/draft_attachment.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api::records {

using proto::Bytes;
using proto::Id16;
using store::BlobId;
using store::ItemId;
using store::Store;
using store::StoreResult;

// A content is cut into blobs of at most this many bytes.
inline constexpr std::size_t kContentPiece = 8'388'608;
inline constexpr std::string_view kDraftBlobLabel = "draft blob";
inline constexpr std::string_view kImportWithoutMessage = "import without message";
inline constexpr std::string_view kForwardWithoutDraft = "forward without draft";
inline constexpr std::string_view kRecordsLogTarget = "vantrel::api::records";

// The blobs' bytes in order, in a zeroing buffer (the first blob's own buffer, the others
// appended); a blob that does not exist is Malformed("draft blob").
StoreResult<crypto::SecretBytes> read_blob_chain(Store& store, std::span<const BlobId> blob_ids);
// The content in pieces of at most 8 MiB, one blob each under `item`, in order; an empty content
// is one empty blob. Blobs written before a failure stay.
StoreResult<std::vector<BlobId>> store_content_blobs(Store& store, const ItemId& item,
                                                     proto::ByteView content);

using AttachmentIndex = std::map<std::uint32_t, std::vector<BlobId>>;

struct LoadedAttachment {
  proto::DraftAttachment attachment;  // as stored (texts, number, flag, blob ids)
  crypto::SecretBytes content;
};
struct LoadedDraft {
  proto::AppDraft draft;  // the stored record
  std::vector<LoadedAttachment> attachments;
  AttachmentIndex attachment_index;  // number -> blob ids; a repeated number keeps the later
};
using LoadedDrafts = std::map<Id16, LoadedDraft>;

// Every draft of the account. A draft whose row does not decode or whose blob chain is broken is
// left out (and left in the store) with one warning "draft_unreadable"; a store failure fails
// the load.
StoreResult<LoadedDrafts> load_drafts(Store& store);

// The item of the "mail_item" row `mail_id`, or none.
StoreResult<std::optional<ItemId>> mail_item_exists(Store& store, const Id16& mail_id);

StoreResult<std::optional<Bytes>> load_import(Store& store, const Id16& mail_id);
// The same bytes in the zeroing buffer they are read into, without a copy.
StoreResult<std::optional<crypto::SecretBytes>> load_import_kept(Store& store, const Id16& mail_id);
// Malformed("import without message") without the mail item; AlreadyExists the second time.
StoreResult<void> record_import(Store& store, const Id16& mail_id, proto::ByteView bytes);
// The same under the mail item `item` that the caller knows (its message just stored), without
// reading the message's row for it.
StoreResult<void> record_import_under(Store& store, const ItemId& item, const Id16& mail_id,
                                      proto::ByteView bytes);
StoreResult<std::optional<proto::ForwardRecord>> load_forward(Store& store, const Id16& mail_id);
// Inserts or replaces; Malformed("forward without draft") without the mail item.
StoreResult<void> record_forward(Store& store, const Id16& mail_id,
                                 const proto::ForwardRecord& record);

// One change of the draft store job. Both kinds carry the attachment-blob map as it stood after
// the previous save; a save carries the whole draft (its attachments with their contents, the
// record's own attachment list is rebuilt from them).
struct DraftChange {
  Id16 draft_id{};
  AttachmentIndex previous;
  std::optional<LoadedDraft> save;  // none: delete
};
// Per applied change: the id and, for a save that was written, the new attachment-blob map.
struct DraftResult {
  Id16 draft_id{};
  std::optional<AttachmentIndex> blobs;
  friend bool operator==(const DraftResult&, const DraftResult&) = default;
};

// The changes in order, each store call its own transaction: a delete removes the blobs of its
// map and the draft row (when the mail item still exists); a save of a draft whose mail item is
// gone writes nothing; otherwise the blob lists of attachment numbers the previous map holds are
// reused unchanged, new contents are written, the blobs of numbers no longer present deleted,
// and the row written. The groups record, when given, is written last; the first error ends it.
StoreResult<std::vector<DraftResult>> apply_draft_changes(
    Store& store, std::vector<DraftChange> changes,
    const std::optional<proto::ContactGroups>& groups);

// The sent copy of a message: the sent record that queueing filed under the message's item
// (content and blind copies); none when there is none. Nothing writes a second copy.
StoreResult<std::optional<proto::MessageRecord>> load_sent_copy(Store& store,
                                                                const Id16& message_id);

// --- the outgoing message -------------------------------------------------------------------

inline constexpr std::size_t kMaxAddressBytes = 47;
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxListRecipients = 100;
inline constexpr std::size_t kMaxSubjectBytes = 998;
inline constexpr std::size_t kMaxBodyBytes = 10'485'760;
inline constexpr std::size_t kMaxReferences = 100;

using NamePair = std::pair<std::string, std::string>;  // (address, display name)
using NameList = std::vector<NamePair>;

// The session's display names by address behind a read-write lock.
struct SharedNames {
  mutable std::shared_mutex mutex;
  std::map<std::string, std::string> names;
};
NameList read_shared_list(const SharedNames& shared);

struct NamedRecipient {
  std::string address;
  std::string name;
  friend bool operator==(const NamedRecipient&, const NamedRecipient&) = default;
};
// The first pair with this address gives the name (else empty); address over 47 bytes
// invalid_user_id, name over 64 bytes invalid_draft.
std::expected<NamedRecipient, proto::ErrorKind> named_recipient(const std::string& address,
                                                                const NameList& names);

// What the send path seals and queues.
struct OutgoingDraft {
  NamedRecipient sender;
  std::vector<NamedRecipient> to;
  std::vector<NamedRecipient> cc;
  std::vector<NamedRecipient> bcc;
  std::string subject;
  std::string html;
  std::string text;  // the inline content
  std::vector<Id16> references;
  std::uint64_t stamp = 0;
  std::vector<proto::DraftAttachment> attachments;
  Id16 thread{};
  std::optional<Id16> in_reply_to;
  bool hide_if_forwarded = false;
  bool read_receipt = false;
  std::optional<std::uint64_t> disappear_after;
  std::vector<std::string> warnings;     // starts empty
  std::optional<std::uint64_t> sent_at;  // starts absent
};

// The checks in order (recipients, sender, list sizes, subject, bodies), the first failure
// answering its kind; references are the given ones, then the reply id, the last 100 kept.
std::expected<OutgoingDraft, proto::ErrorKind> draft_to_outgoing(
    const proto::AppDraft& draft, const NamedRecipient& sender, const NameList& names,
    const std::optional<std::vector<Id16>>& references, std::uint64_t stamp);

}  // namespace vantrel::api::records
