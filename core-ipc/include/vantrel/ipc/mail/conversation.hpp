#pragma once
// One opened conversation as the interface reads it: its messages with their links, attachments,
// delivery states, awaited devices and calendar invitations, and the preview of one attachment;
// with the rules that turn scan facts into an attachment's preview and handling, decide which
// preview an attachment gets, cut a text preview, and tell whether a link may be opened.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/mail/invite_answers.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::ipc {

struct AwaitedDeviceView {
  std::string device_id;  // 32 lower-case hex characters
  std::string kind;
  std::string platform;
  friend bool operator==(const AwaitedDeviceView&, const AwaitedDeviceView&) = default;
};

struct RemovedContentView {
  std::string what;
  std::uint32_t count = 0;
  friend bool operator==(const RemovedContentView&, const RemovedContentView&) = default;
};

// ---- attachments and their scan facts

// The content class a scan gives a file (from its bytes, or from its name).
enum class ContentClass : std::uint8_t {
  Executable,
  Script,
  Shortcut,
  DiskImage,
  MacroOffice,
  CompoundFile,
  AppPackage,
  Archive,
  Office,
  Pdf,
  Image,
  Media,
  Other
};
enum class ScanVerdict : std::uint8_t { Normal, Warn, Blocked };
// The verdict as shown, "unknown" while no scan result is recorded.
enum class RiskView : std::uint8_t { Normal, Warn, Blocked, Unknown };
enum class ScanText : std::uint8_t { Scanned, TypeChecked, Pending };
enum class PreviewKind : std::uint8_t { Image, Pdf, Office, Text, None };
enum class Handling : std::uint8_t { Clean, Uninspected, Risky, Program, Blocked, Pending };
enum class Reputation : std::uint8_t { KnownBad, Unknown };

// What an attachment's stored scan record says.
struct ScanFacts {
  ContentClass content_class = ContentClass::Other;
  ContentClass name_class = ContentClass::Other;  // from the file name
  ScanVerdict verdict = ScanVerdict::Normal;
  bool scanned = false;   // a scan result is stored, not only the type check
  bool complete = false;  // the scan covered the whole content
  bool timed_out = false;
  bool archive_limits_exceeded = false;
  std::uint32_t risky_members = 0;
  std::uint32_t encrypted_members = 0;
  std::vector<std::string> rule_matches;
  bool name_mismatch = false;
  std::optional<std::string> detected_mime;
  friend bool operator==(const ScanFacts&, const ScanFacts&) = default;
};

// A matched rule, a timed-out scan, or a verdict above the class's allowance ("warn" for office
// documents, "normal" for every other class) forbids a preview.
bool preview_forbidden(const ScanFacts& scan) noexcept;

// The preview an attachment offers: none without a scan record or when the scan forbids one,
// else by class (office documents, PDF, images, "other" as text; none for the rest).
PreviewKind attachment_preview_kind(const std::optional<ScanFacts>& scan) noexcept;

// How the interface treats an attachment: pending without a scan record; else the more severe of
// the levels of the content's class and of the name's class, clean < uninspected < risky <
// program < blocked.
Handling attachment_handling(const std::optional<ScanFacts>& scan) noexcept;

struct AttachmentView {
  std::uint32_t index = 0;
  std::string name;
  std::string declared_mime;
  std::optional<std::string> detected_mime;
  std::uint64_t size = 0;
  std::optional<ContentClass> kind;
  ScanText scan = ScanText::Pending;
  RiskView risk = RiskView::Unknown;
  bool name_mismatch = false;
  std::vector<std::string> rule_matches;
  std::uint32_t risky_members = 0;
  std::uint32_t encrypted_members = 0;
  bool archive_limits_exceeded = false;
  bool timed_out = false;
  PreviewKind preview = PreviewKind::None;
  std::optional<Reputation> reputation;
  bool inline_shown = false;  // "inline"
  std::optional<std::vector<AwaitedDeviceView>> not_available;
  bool not_kept = false;
  Handling handling = Handling::Pending;
  friend bool operator==(const AttachmentView&, const AttachmentView&) = default;
};

// The facts of one attachment besides its scan record.
struct AttachmentEntry {
  std::uint32_t index = 0;
  std::string name;
  std::string declared_mime;
  std::uint64_t size = 0;
  bool inline_shown = false;
  bool not_kept = false;
  std::optional<Reputation> reputation;  // none: no lookup was made
  // The own devices that hold the content; asked only while no scan result is recorded.
  std::vector<AwaitedDeviceView> holders;
};

// The view from the entry and its scan record (pending values while there is none).
AttachmentView attachment_view(AttachmentEntry entry, std::optional<ScanFacts> scan);

// ---- the preview of one attachment

enum class PreviewReason : std::uint8_t {
  Risky,
  Unsupported,
  Malformed,
  TooLarge,
  Encrypted,
  NotDownloaded,
  NotKept
};

namespace preview {
struct Image {
  std::string data_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Image&, const Image&) = default;
};
struct Text {
  std::string text;
  bool truncated = false;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Pdf {
  std::uint32_t pages = 0;
  std::string text;
  bool truncated = false;
  std::vector<RemovedContentView> removed;
  friend bool operator==(const Pdf&, const Pdf&) = default;
};
struct Office {
  std::vector<RemovedContentView> removed;
  friend bool operator==(const Office&, const Office&) = default;
};
struct None {
  PreviewReason reason = PreviewReason::Unsupported;
  friend bool operator==(const None&, const None&) = default;
};
struct NotAvailable {
  std::vector<AwaitedDeviceView> waiting_for;
  friend bool operator==(const NotAvailable&, const NotAvailable&) = default;
};
}  // namespace preview

using AttachmentPreview = std::variant<preview::Image, preview::Text, preview::Pdf, preview::Office,
                                       preview::None, preview::NotAvailable>;

struct PreviewFacts {
  bool content_here = false;
  bool not_kept = false;
  std::vector<AwaitedDeviceView> holders;  // own devices the content is awaited from
  std::optional<ScanFacts> scan;
};

// The first steps of a preview: the answer itself when the content is missing ("not_kept",
// "not_available", "not_downloaded") or the scan forbids a preview, or is missing ("risky": the
// content is not known to be safe), or the class has none ("unsupported"); otherwise the kind of
// preview to make from the content.
std::variant<AttachmentPreview, PreviewKind> preview_variant(const PreviewFacts& facts);

inline constexpr std::size_t kTextPreviewMax = 65'536;

// A text preview: at most the first 65,536 bytes cut back to a whole character, truncated when the
// attachment is longer; "unsupported" for content with a NUL byte or that is not UTF-8 apart from
// the cut character.
AttachmentPreview text_preview(std::string_view content);

// ---- delivery, links, invitations

enum class DeliveryStatus : std::uint8_t {
  Waiting,
  Delivering,
  Delivered,
  Read,
  Expired,
  Cancelled
};

struct DeliveryView {
  std::string user_id;
  std::optional<std::string> display_name;
  DeliveryStatus status = DeliveryStatus::Waiting;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> at;
  friend bool operator==(const DeliveryView&, const DeliveryView&) = default;
};

// One recipient's outbox state: 0 waiting, 1 delivering (with its percent), 2 delivered and
// 3 read (with their time), 4 expired, 5 cancelled, any other state waiting.
DeliveryView delivery_view(std::string user_id, std::optional<std::string> display_name,
                           std::uint8_t state, std::uint8_t percent, std::uint64_t time);

namespace link_warning {
struct TextNamesOtherSite {
  std::string shown;
  friend bool operator==(const TextNamesOtherSite&, const TextNamesOtherSite&) = default;
};
struct LookAlike {
  std::optional<std::string> resembles;
  friend bool operator==(const LookAlike&, const LookAlike&) = default;
};
struct UnusualScheme {
  friend bool operator==(const UnusualScheme&, const UnusualScheme&) = default;
};
struct Unparseable {
  friend bool operator==(const Unparseable&, const Unparseable&) = default;
};
}  // namespace link_warning

using LinkWarning = std::variant<link_warning::TextNamesOtherSite, link_warning::LookAlike,
                                 link_warning::UnusualScheme, link_warning::Unparseable>;

struct LinkView {
  std::uint32_t index = 0;
  std::string text;
  std::string href;
  std::optional<std::string> host;
  bool openable = false;
  std::vector<LinkWarning> warnings;
  friend bool operator==(const LinkView&, const LinkView&) = default;
};

// A target the interface may open: it holds no white space, control character or quotation mark,
// and parses as an address with the scheme "http" or "https" and a host, or with "mailto".
bool link_openable(std::string_view href);

struct InviteTimeView {
  std::optional<std::int64_t> utc;
  std::string local;
  std::optional<std::string> tzid;
  bool all_day = false;
  friend bool operator==(const InviteTimeView&, const InviteTimeView&) = default;
};

struct InvitePartyView {
  std::string address;
  std::optional<std::string> name;
  std::optional<std::string> status;
  friend bool operator==(const InvitePartyView&, const InvitePartyView&) = default;
};

struct CalendarInviteView {
  std::uint32_t attachment_index = 0;
  std::optional<std::string> method;
  std::string uid;
  std::string summary;
  std::string location;
  std::string description;
  std::optional<InviteTimeView> start;
  std::optional<InviteTimeView> end;
  std::optional<InvitePartyView> organizer;
  std::vector<InvitePartyView> attendees;
  bool recurring = false;
  bool cancelled = false;
  std::uint32_t more_events = 0;
  friend bool operator==(const CalendarInviteView&, const CalendarInviteView&) = default;
};

// ---- messages and the conversation

enum class MessageOrigin : std::uint8_t { Received, Sent, Draft, Imported };

struct ConversationMessageView {
  std::string id;
  RecipientView from;
  std::vector<RecipientView> to;
  std::vector<RecipientView> cc;
  std::string subject;
  std::uint64_t date = 0;
  bool verified = false;
  bool unread = false;
  bool starred = false;
  bool pinned = false;
  std::string folder;
  std::vector<std::string> labels;
  std::optional<std::uint64_t> snoozed_until;
  MessageOrigin origin = MessageOrigin::Received;
  std::string html;
  std::string text;
  std::vector<LinkView> links;
  std::vector<AttachmentView> attachments;
  std::optional<CalendarInviteView> invite;
  std::optional<std::vector<DeliveryView>> delivery;
  std::optional<std::vector<AwaitedDeviceView>> not_available;
  std::optional<std::string> support_ticket;
  bool automated = false;
  friend bool operator==(const ConversationMessageView&, const ConversationMessageView&) = default;
};

struct ConversationView {
  std::string id;
  std::string subject;
  std::vector<ConversationMessageView> messages;
  std::vector<std::string> labels;
  friend bool operator==(const ConversationView&, const ConversationView&) = default;
};

// The view of `id` (32 hex digits, else not_found) with its messages: the id in lower case, the
// first message's subject, and every label of the messages once, ascending by number.
std::expected<ConversationView, proto::ErrorKind> conversation_view(
    std::string_view id, std::vector<ConversationMessageView> messages);

// ---- descriptions

template <>
struct Json<AwaitedDeviceView> : Record<AwaitedDeviceView> {
  static constexpr std::string_view name = "AwaitedDeviceView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("deviceId", &AwaitedDeviceView::device_id),
        member("kind", &AwaitedDeviceView::kind),
        member("platform", &AwaitedDeviceView::platform),
    };
    return m;
  }
};

template <>
struct Json<RemovedContentView> : Record<RemovedContentView> {
  static constexpr std::string_view name = "RemovedContentView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("what", &RemovedContentView::what),
        member("count", &RemovedContentView::count),
    };
    return m;
  }
};

template <>
struct Json<ContentClass> : Enum<ContentClass> {
  static constexpr std::string_view name = "ContentClass";
  static constexpr std::array<std::string_view, 13> table = {
      "executable",    "script",      "shortcut", "disk_image", "macro_office",
      "compound_file", "app_package", "archive",  "office",     "pdf",
      "image",         "media",       "other"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<RiskView> : Enum<RiskView> {
  static constexpr std::string_view name = "Risk";
  static constexpr std::array<std::string_view, 4> table = {"normal", "warn", "blocked", "unknown"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<ScanText> : Enum<ScanText> {
  static constexpr std::string_view name = "Scan";
  static constexpr std::array<std::string_view, 3> table = {"scanned", "type_checked", "pending"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<PreviewKind> : Enum<PreviewKind> {
  static constexpr std::string_view name = "PreviewKind";
  static constexpr std::array<std::string_view, 5> table = {"image", "pdf", "office", "text",
                                                            "none"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<Handling> : Enum<Handling> {
  static constexpr std::string_view name = "Handling";
  static constexpr std::array<std::string_view, 6> table = {"clean",   "uninspected", "risky",
                                                            "program", "blocked",     "pending"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<Reputation> : Enum<Reputation> {
  static constexpr std::string_view name = "Reputation";
  static constexpr std::array<std::string_view, 2> table = {"known_bad", "unknown"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<AttachmentView> : Record<AttachmentView> {
  using R = AttachmentView;
  static constexpr std::string_view name = "AttachmentView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("index", &R::index),
        member("name", &R::name),
        member("declaredMime", &R::declared_mime),
        member("detectedMime", &R::detected_mime),
        member("size", &R::size),
        member("kind", &R::kind),
        member("scan", &R::scan),
        member("risk", &R::risk),
        member("nameMismatch", &R::name_mismatch),
        member("ruleMatches", &R::rule_matches),
        member("riskyMembers", &R::risky_members),
        member("encryptedMembers", &R::encrypted_members),
        member("archiveLimitsExceeded", &R::archive_limits_exceeded),
        member("timedOut", &R::timed_out),
        member("preview", &R::preview),
        member("reputation", &R::reputation),
        member("inline", &R::inline_shown),
        member("notAvailable", &R::not_available),
        member("notKept", &R::not_kept),
        member("handling", &R::handling),
    };
    return m;
  }
};

template <>
struct Json<PreviewReason> : Enum<PreviewReason> {
  static constexpr std::string_view name = "PreviewReason";
  static constexpr std::array<std::string_view, 7> table = {
      "risky", "unsupported", "malformed", "too_large", "encrypted", "not_downloaded", "not_kept"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<preview::Image> : Record<preview::Image> {
  static constexpr std::string_view name = "Image";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("dataUrl", &preview::Image::data_url),
        member("width", &preview::Image::width),
        member("height", &preview::Image::height),
    };
    return m;
  }
};
template <>
struct Json<preview::Text> : Record<preview::Text> {
  static constexpr std::string_view name = "Text";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("text", &preview::Text::text),
        member("truncated", &preview::Text::truncated),
    };
    return m;
  }
};
template <>
struct Json<preview::Pdf> : Record<preview::Pdf> {
  static constexpr std::string_view name = "Pdf";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("pages", &preview::Pdf::pages),
        member("text", &preview::Pdf::text),
        member("truncated", &preview::Pdf::truncated),
        member("removed", &preview::Pdf::removed),
    };
    return m;
  }
};
template <>
struct Json<preview::Office> : Record<preview::Office> {
  static constexpr std::string_view name = "Office";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("removed", &preview::Office::removed)};
    return m;
  }
};
template <>
struct Json<preview::None> : Record<preview::None> {
  static constexpr std::string_view name = "None";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("reason", &preview::None::reason)};
    return m;
  }
};
template <>
struct Json<preview::NotAvailable> : Record<preview::NotAvailable> {
  static constexpr std::string_view name = "NotAvailable";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("waitingFor", &preview::NotAvailable::waiting_for)};
    return m;
  }
};

template <>
struct Json<AttachmentPreview> : Tagged<AttachmentPreview> {
  static constexpr std::string_view name = "AttachmentPreview";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 6> variants = {"image",  "text", "pdf",
                                                               "office", "none", "not_available"};
};

template <>
struct Json<DeliveryStatus> : Enum<DeliveryStatus> {
  static constexpr std::string_view name = "DeliveryStatus";
  static constexpr std::array<std::string_view, 6> table = {"waiting", "delivering", "delivered",
                                                            "read",    "expired",    "cancelled"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<DeliveryView> : Record<DeliveryView> {
  using R = DeliveryView;
  static constexpr std::string_view name = "DeliveryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("userId", &R::user_id), member("displayName", &R::display_name),
        member("status", &R::status),  member("percent", &R::percent),
        member("at", &R::at),
    };
    return m;
  }
};

template <>
struct Json<link_warning::TextNamesOtherSite> : Record<link_warning::TextNamesOtherSite> {
  static constexpr std::string_view name = "TextNamesOtherSite";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("shown", &link_warning::TextNamesOtherSite::shown)};
    return m;
  }
};
template <>
struct Json<link_warning::LookAlike> : Record<link_warning::LookAlike> {
  static constexpr std::string_view name = "LookAlike";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("resembles", &link_warning::LookAlike::resembles)};
    return m;
  }
};

template <>
struct Json<LinkWarning> : Tagged<LinkWarning> {
  static constexpr std::string_view name = "LinkWarning";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> variants = {
      "text_names_other_site", "look_alike", "unusual_scheme", "unparseable"};
};

template <>
struct Json<LinkView> : Record<LinkView> {
  using R = LinkView;
  static constexpr std::string_view name = "LinkView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("index", &R::index),       member("text", &R::text),
        member("href", &R::href),         member("host", &R::host),
        member("openable", &R::openable), member("warnings", &R::warnings),
    };
    return m;
  }
};

template <>
struct Json<InviteTimeView> : Record<InviteTimeView> {
  using R = InviteTimeView;
  static constexpr std::string_view name = "InviteTimeView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("utc", &R::utc),
        member("local", &R::local),
        member("tzid", &R::tzid),
        member("allDay", &R::all_day),
    };
    return m;
  }
};

template <>
struct Json<InvitePartyView> : Record<InvitePartyView> {
  using R = InvitePartyView;
  static constexpr std::string_view name = "InvitePartyView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &R::address),
        member("name", &R::name),
        member("status", &R::status),
    };
    return m;
  }
};

template <>
struct Json<CalendarInviteView> : Record<CalendarInviteView> {
  using R = CalendarInviteView;
  static constexpr std::string_view name = "CalendarInviteView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("attachmentIndex", &R::attachment_index),
        member("method", &R::method),
        member("uid", &R::uid),
        member("summary", &R::summary),
        member("location", &R::location),
        member("description", &R::description),
        member("start", &R::start),
        member("end", &R::end),
        member("organizer", &R::organizer),
        member("attendees", &R::attendees),
        member("recurring", &R::recurring),
        member("cancelled", &R::cancelled),
        member("moreEvents", &R::more_events),
    };
    return m;
  }
};

template <>
struct Json<MessageOrigin> : Enum<MessageOrigin> {
  static constexpr std::string_view name = "MessageOrigin";
  static constexpr std::array<std::string_view, 4> table = {"received", "sent", "draft",
                                                            "imported"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<ConversationMessageView> : Record<ConversationMessageView> {
  using R = ConversationMessageView;
  static constexpr std::string_view name = "ConversationMessageView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("from", &R::from),
        member("to", &R::to),
        member("cc", &R::cc),
        member("subject", &R::subject),
        member("date", &R::date),
        member("verified", &R::verified),
        member("unread", &R::unread),
        member("starred", &R::starred),
        member("pinned", &R::pinned),
        member("folder", &R::folder),
        member("labels", &R::labels),
        member("snoozedUntil", &R::snoozed_until),
        member("origin", &R::origin),
        member("html", &R::html),
        member("text", &R::text),
        member("links", &R::links),
        member("attachments", &R::attachments),
        member("invite", &R::invite),
        member("delivery", &R::delivery),
        member("notAvailable", &R::not_available),
        member("supportTicket", &R::support_ticket),
        member("automated", &R::automated),
    };
    return m;
  }
};

template <>
struct Json<ConversationView> : Record<ConversationView> {
  using R = ConversationView;
  static constexpr std::string_view name = "ConversationView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("subject", &R::subject),
        member("messages", &R::messages),
        member("labels", &R::labels),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
