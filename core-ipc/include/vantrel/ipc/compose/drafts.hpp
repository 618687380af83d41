/*
 * Carries the data of the compose window in both directions. A draft goes in as a DraftInput, is
 * answered with a DraftSaved and comes back as a DraftView when it is reopened; a SendRequest
 * leads to a SendScheduled. The records that come in from the interface, AttachMeta, DraftInput,
 * NewInvite and SendRequest, set refuse_unknown, so a misspelt key is an error and not a silently
 * lost setting. Fields use underscores in C++ and camel case in JSON, and each members() table
 * joins the two.
 */
#pragma once
// Writing mail as the interface reads and writes it: the draft the compose window sends and the
// stored draft it reopens, the send request and its result, draft attachments, contact groups,
// calendar invitations attached to a draft, the normalised body, quick replies and snippets; with
// the check of a new invitation.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::ipc {

// The description of an uploaded attachment, carried in the request header "x-compose-attach".
struct AttachMeta {
  // Ties the upload to its draft, since the description travels in a header apart from the draft
  // itself.
  std::string draft_id;
  std::string name;
  std::string mime;
  // Named differently from its JSON key because `inline` is a C++ keyword and cannot be a field
  // name.
  bool inline_shown = false;  // "inline"
  friend bool operator==(const AttachMeta&, const AttachMeta&) = default;
};

struct ContactGroupView {
  std::uint32_t id = 0;
  std::string name;
  std::vector<RecipientView> members;
  friend bool operator==(const ContactGroupView&, const ContactGroupView&) = default;
};

// Describes an attachment without its content: `size` is all that is said about the bytes. The id
// is a number, unlike the text id of the draft.
struct DraftAttachmentView {
  std::uint32_t id = 0;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  bool inline_shown = false;  // "inline": shown inside the body
  friend bool operator==(const DraftAttachmentView&, const DraftAttachmentView&) = default;
};

// The draft as the compose window holds it. `disappear_after_secs` is the draft's own field,
// passed through to the stored draft and back.
struct DraftInput {
  // Optional, so a draft can be sent before it has an id; DraftSaved carries the id that later
  // saves can name.
  std::optional<std::string> id;
  std::optional<std::string> in_reply_to;
  // Recipients come in as plain texts, while DraftView gives them back as RecipientView records,
  // so the lists cannot be copied from one to the other unchanged.
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string html;
  bool hide_if_forwarded = false;
  bool read_receipt = false;
  // No value and 0 are different inputs, so a test for a set time has to ask whether there is a
  // value and not whether it is above zero.
  std::optional<std::uint64_t> disappear_after_secs;
  friend bool operator==(const DraftInput&, const DraftInput&) = default;
};

struct DraftSaved {
  std::string id;
  std::uint64_t saved_at = 0;
  friend bool operator==(const DraftSaved&, const DraftSaved&) = default;
};

// Leaves out the body and the attachments, so a list of drafts stays small; the full DraftView is
// needed to reopen one.
struct DraftSummaryView {
  std::string id;
  std::string subject;
  std::vector<std::string> to;
  std::uint64_t saved_at = 0;
  std::optional<std::uint64_t> due_at;
  friend bool operator==(const DraftSummaryView&, const DraftSummaryView&) = default;
};

// Has five members that DraftInput does not know: "forward", "inline", "attachments", "savedAt"
// and "dueAt". As DraftInput refuses unknown keys, the interface cannot send this record back as
// it stands but has to pick the members out.
struct DraftView {
  std::string id;
  std::optional<std::string> in_reply_to;
  bool forward = false;
  std::vector<RecipientView> to;
  std::vector<RecipientView> cc;
  std::vector<RecipientView> bcc;
  std::string subject;
  std::string html;
  // A list of images under the same key, "inline", that is a plain flag in the attachment records.
  std::vector<NewImage> inline_images;  // "inline"
  std::vector<DraftAttachmentView> attachments;
  bool hide_if_forwarded = false;
  bool read_receipt = false;
  std::optional<std::uint64_t> disappear_after_secs;
  std::uint64_t saved_at = 0;
  std::optional<std::uint64_t> due_at;
  friend bool operator==(const DraftView&, const DraftView&) = default;
};

// A calendar invitation to attach to a draft. Times are Unix seconds.
struct NewInvite {
  std::string summary;
  std::string location;
  std::string description;
  // check_new_invite judges these two numbers. With `start` 1,000, an `end` of 1,000 passes, 999
  // is refused, 31,623,400 (366 days later) passes and 31,623,401 is refused. Both are unsigned,
  // so their difference means something only once `end` is known not to be before `start`; 999 -
  // 1,000 would wrap to a huge value.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool all_day = false;
  // The dates are extra texts and do not replace `start` and `end`, which stay required even when
  // `all_day` is set.
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  friend bool operator==(const NewInvite&, const NewInvite&) = default;
};

// The longest event an invitation may describe: 366 days.
inline constexpr std::uint64_t kInviteSpanMaxSecs = 31'622'400;

// invalid_draft when the event ends before it starts or more than 366 days after.
std::expected<void, proto::ErrorKind> check_new_invite(const NewInvite& invite);

struct NormalizedBody {
  std::string html;
  std::string text;
  friend bool operator==(const NormalizedBody&, const NormalizedBody&) = default;
};

struct QuickReplyResult {
  std::string draft_id;
  // Both counts start at 0, so a result without losses needs nothing more than the draft id.
  std::uint32_t left_out = 0;
  std::uint32_t attachments_missing = 0;
  friend bool operator==(const QuickReplyResult&, const QuickReplyResult&) = default;
};

// How a send leaves: after `undo_secs` of grace, or at `send_at` (Unix seconds) when given.
struct SendRequest {
  // With `undo_secs` 10 and no `send_at`, a send asked for at 1,000 leaves at 1,010; with a
  // `send_at` of 5,000 it leaves at 5,000.
  std::uint32_t undo_secs = 0;
  std::optional<std::uint64_t> send_at;
  friend bool operator==(const SendRequest&, const SendRequest&) = default;
};

struct SendScheduled {
  std::string id;
  // The moment the mail leaves, in the same Unix seconds as `send_at`.
  std::uint64_t due_at = 0;
  bool scheduled = false;
  friend bool operator==(const SendScheduled&, const SendScheduled&) = default;
};

// A named piece of HTML: a signature, a snippet or a template.
struct SignatureItemView {
  std::string name;
  std::string html;
  friend bool operator==(const SignatureItemView&, const SignatureItemView&) = default;
};

// The order has to match the name table of Json<SnippetKind>. It is the reverse of the two lists
// in SnippetsView, so a kind must not be used as an index into that record.
enum class SnippetKind : std::uint8_t { Template, Signature };

struct SnippetsView {
  std::vector<SignatureItemView> signatures;
  std::vector<SignatureItemView> templates;
  friend bool operator==(const SnippetsView&, const SnippetsView&) = default;
};

// ---- descriptions

template <>
struct Json<AttachMeta> : Record<AttachMeta> {
  static constexpr std::string_view name = "AttachMeta";
  // Read by the JSON layer: a key that members() does not list makes the read fail. A new key
  // therefore has to be known here before the interface starts to send it.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("draftId", &AttachMeta::draft_id),
        member("name", &AttachMeta::name),
        member("mime", &AttachMeta::mime),
        member("inline", &AttachMeta::inline_shown),
    };
    return m;
  }
};

template <>
struct Json<ContactGroupView> : Record<ContactGroupView> {
  static constexpr std::string_view name = "ContactGroupView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &ContactGroupView::id),
        member("name", &ContactGroupView::name),
        member("members", &ContactGroupView::members),
    };
    return m;
  }
};

template <>
struct Json<DraftAttachmentView> : Record<DraftAttachmentView> {
  using R = DraftAttachmentView;
  static constexpr std::string_view name = "DraftAttachmentView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),     member("name", &R::name),           member("mime", &R::mime),
        member("size", &R::size), member("inline", &R::inline_shown),
    };
    return m;
  }
};

template <>
struct Json<DraftInput> : Record<DraftInput> {
  using R = DraftInput;
  static constexpr std::string_view name = "DraftInput";
  // Without this, a misspelt "hideIfForwarded" would be dropped and the draft would be kept with
  // the setting off.
  static constexpr bool refuse_unknown = true;
  // The members marked defaulted() may be left out by the sender and then keep an empty list, an
  // empty text or false, so a new window can send a draft with little in it. The optional members
  // need no such default, as they have an empty state of their own.
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("inReplyTo", &R::in_reply_to),
        member("to", &R::to).defaulted(),
        member("cc", &R::cc).defaulted(),
        member("bcc", &R::bcc).defaulted(),
        member("subject", &R::subject).defaulted(),
        member("html", &R::html).defaulted(),
        member("hideIfForwarded", &R::hide_if_forwarded).defaulted(),
        member("readReceipt", &R::read_receipt).defaulted(),
        member("disappearAfterSecs", &R::disappear_after_secs),
    };
    return m;
  }
};

template <>
struct Json<DraftSaved> : Record<DraftSaved> {
  static constexpr std::string_view name = "DraftSaved";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &DraftSaved::id),
        member("savedAt", &DraftSaved::saved_at),
    };
    return m;
  }
};

template <>
struct Json<DraftSummaryView> : Record<DraftSummaryView> {
  using R = DraftSummaryView;
  static constexpr std::string_view name = "DraftSummaryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),        member("subject", &R::subject),
        member("to", &R::to),        member("savedAt", &R::saved_at),
        member("dueAt", &R::due_at),
    };
    return m;
  }
};

// The keys it shares with DraftInput are spelled the same, so what the window sent under a name it
// finds again under that name. A change to one table needs the same change in the other.
template <>
struct Json<DraftView> : Record<DraftView> {
  using R = DraftView;
  static constexpr std::string_view name = "DraftView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("inReplyTo", &R::in_reply_to),
        member("forward", &R::forward),
        member("to", &R::to),
        member("cc", &R::cc),
        member("bcc", &R::bcc),
        member("subject", &R::subject),
        member("html", &R::html),
        member("inline", &R::inline_images),
        member("attachments", &R::attachments),
        member("hideIfForwarded", &R::hide_if_forwarded),
        member("readReceipt", &R::read_receipt),
        member("disappearAfterSecs", &R::disappear_after_secs),
        member("savedAt", &R::saved_at),
        member("dueAt", &R::due_at),
    };
    return m;
  }
};

template <>
struct Json<NewInvite> : Record<NewInvite> {
  using R = NewInvite;
  static constexpr std::string_view name = "NewInvite";
  static constexpr bool refuse_unknown = true;
  // A member given twice is refused too, wherever the record is read.
  static ReadResult read(JsonRef v, R& out, const ReadCtx& c) {
    // Works on a copy, because the caller's context is const and may still serve other records
    // that allow repeats. The copy lives on the stack just for this call.
    ReadCtx strict = c;
    strict.refuses_repeats = true;
    // Names the base class on purpose: calling read through Json<NewInvite> would end up in this
    // function again and never finish. The read does not call check_new_invite, so a caller that
    // relies on the time rule has to apply it to `out` afterwards.
    return Record<R>::read(v, out, strict);
  }
  // "summary", "start" and "end" carry no default, so an event cannot slip through with times of 0
  // because the sender forgot them.
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("summary", &R::summary),
        member("location", &R::location).defaulted(),
        member("description", &R::description).defaulted(),
        member("start", &R::start),
        member("end", &R::end),
        member("allDay", &R::all_day).defaulted(),
        member("startDate", &R::start_date),
        member("endDate", &R::end_date),
    };
    return m;
  }
};

template <>
struct Json<NormalizedBody> : Record<NormalizedBody> {
  static constexpr std::string_view name = "NormalizedBody";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("html", &NormalizedBody::html),
        member("text", &NormalizedBody::text),
    };
    return m;
  }
};

template <>
struct Json<QuickReplyResult> : Record<QuickReplyResult> {
  using R = QuickReplyResult;
  static constexpr std::string_view name = "QuickReplyResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("draftId", &R::draft_id),
        member("leftOut", &R::left_out),
        member("attachmentsMissing", &R::attachments_missing),
    };
    return m;
  }
};

template <>
struct Json<SendRequest> : Record<SendRequest> {
  static constexpr std::string_view name = "SendRequest";
  static constexpr bool refuse_unknown = true;
  // "undoSecs" has no default, so the sender has to state the grace even when it is 0 or when
  // "sendAt" is given.
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("undoSecs", &SendRequest::undo_secs),
        member("sendAt", &SendRequest::send_at).defaulted(),
    };
    return m;
  }
};

template <>
struct Json<SendScheduled> : Record<SendScheduled> {
  static constexpr std::string_view name = "SendScheduled";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &SendScheduled::id),
        member("dueAt", &SendScheduled::due_at),
        member("scheduled", &SendScheduled::scheduled),
    };
    return m;
  }
};

template <>
struct Json<SignatureItemView> : Record<SignatureItemView> {
  static constexpr std::string_view name = "SignatureItemView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("name", &SignatureItemView::name),
        member("html", &SignatureItemView::html),
    };
    return m;
  }
};

template <>
struct Json<SnippetKind> : Enum<SnippetKind> {
  static constexpr std::string_view name = "SnippetKind";
  // Lower-case and in the order of the enum, Template first. Swapping the two names would compile
  // and turn each kind into the other in JSON.
  static constexpr std::array<std::string_view, 2> table = {"template", "signature"};
  static std::span<const std::string_view> names() { return table; }
};

// Both lists hold the same record type, so just the key tells a signature from a template; the
// entries themselves do not say which they are.
template <>
struct Json<SnippetsView> : Record<SnippetsView> {
  static constexpr std::string_view name = "SnippetsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("signatures", &SnippetsView::signatures),
        member("templates", &SnippetsView::templates),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
