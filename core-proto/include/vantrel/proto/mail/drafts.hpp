#pragma once
// Saved compose drafts in their two forms. One field list serves both: the stored draft of the
// "app_draft" rows (its attachments name their content's blobs, and it may carry a due time)
// and the draft that the own-state sync sends to the user's other devices (its attachments carry
// the content, and it has no due time). Neither form bounds its texts or lists; the compose code
// applies its limits, and a draft too long to sync travels as the too-large marker.
//
// Also here: the two other per-item rows beside the mail items, the forward record of a draft
// ("app_forward") and the import record of an imported message ("app_import").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/mail/draft_attachment.hpp"
#include "vantrel/proto/mail/forward_ref.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kAppDraftTable = "app_draft";
inline constexpr std::string_view kAppDraftLabel = "draft";
inline constexpr std::string_view kAppForwardTable = "app_forward";
inline constexpr std::string_view kAppForwardLabel = "forward";
inline constexpr std::string_view kAppImportTable = "app_import";
inline constexpr std::string_view kAppImportLabel = "import";

// The longest synced draft value; a longer draft is sent as the too-large marker.
inline constexpr std::size_t kSyncedDraftMaxLen = 524'288;

// The fields every draft has, in stored order, over the attachment entry of its form.
template <class Attachment>
struct DraftFields {
  Id16 thread{};                    // the conversation the draft belongs to
  std::optional<Id16> in_reply_to;  // the message it answers
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string html;  // the cleaned HTML body
  std::string text;  // its plain text
  bool hide_if_forwarded = false;
  bool read_receipt = false;
  std::optional<std::uint64_t> disappear_after;  // seconds
  std::vector<Attachment> attachments;
  std::uint32_t attachment_counter = 0;  // the number of the next attachment
  std::uint64_t saved_at = 0;            // Unix seconds of the last save
  VANTREL_FIELDS(thread, in_reply_to, to, cc, bcc, subject, html, text, hide_if_forwarded,
                 read_receipt, disappear_after, attachments, attachment_counter, saved_at)
  friend bool operator==(const DraftFields&, const DraftFields&) = default;
};

// The stored draft: the fields, then the time it is due to be sent (none for a plain draft).
struct AppDraft : DraftFields<DraftAttachment> {
  std::optional<std::uint64_t> due;  // Unix seconds
  DraftFields<DraftAttachment>& fields() noexcept { return *this; }
  const DraftFields<DraftAttachment>& fields() const noexcept { return *this; }
  VANTREL_FIELDS(fields(), due)
  friend bool operator==(const AppDraft&, const AppDraft&) = default;
};

std::expected<Bytes, ProtoError> encode_app_draft(const AppDraft& draft);
std::expected<AppDraft, ProtoError> decode_app_draft(ByteView row);

// The synced draft: variant 0 carries the draft, variant 1 (the too-large marker) says only that
// the draft exists.
using SyncedDraftBody = DraftFields<SyncedDraftAttachment>;
struct DraftTooLarge {
  friend bool operator==(const DraftTooLarge&, const DraftTooLarge&) = default;
};
using SyncedDraft = std::variant<SyncedDraftBody, DraftTooLarge>;

// The synced value of a draft: the draft itself when its encoding is at most 524,288 bytes,
// else the marker (the size is counted before anything is written). A draft that cannot be
// encoded (a text that is not UTF-8) is internal, and the caller leaves it out of the push.
std::expected<Bytes, ErrorKind> encode_synced_draft(const SyncedDraftBody& draft);
std::expected<SyncedDraft, ProtoError> decode_synced_draft(ByteView value);

// The forward record of a draft that forwards a message.
struct ForwardRecord {
  std::optional<ForwardRef> forward;
  VANTREL_FIELDS(forward)
  friend bool operator==(const ForwardRecord&, const ForwardRecord&) = default;
};

std::expected<Bytes, ProtoError> encode_forward(const ForwardRecord& record);
std::expected<ForwardRecord, ProtoError> decode_forward(ByteView row);

// The import record: the blobs that hold an imported message's source bytes, in order. The list
// is read as every id list is (`read_id_list`: room reserved only for what the input can hold).
struct ImportRecord {
  std::vector<Id16> blob_ids;
  VANTREL_FIELDS(blob_ids)
  friend bool operator==(const ImportRecord&, const ImportRecord&) = default;
};

std::expected<Bytes, ProtoError> encode_import_state(const ImportRecord& record);
std::expected<ImportRecord, ProtoError> decode_import_state(ByteView row);

}  // namespace vantrel::proto
