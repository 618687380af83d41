/*
 * Plain value structs carry the support data, and a Json specialisation for each struct gives its
 * JSON name and a table tying every key to a field. Input arrives as a NewTicket or as one
 * TicketAction, a variant told apart by its "action" key. Output is nested: TicketDetailView holds
 * a TicketItemView, which holds a TicketSummary with its entries. Diagnostics serves both
 * directions. The structs check nothing themselves, so lengths, ranges and allowed texts are up to
 * the code that fills or reads them. A new field joins the defaulted comparison by itself, but
 * reaches JSON only once it is added to members().
 */
#pragma once
// The support channel as the interface reads and writes it: tickets as listed and opened, a new
// ticket and the actions on one, attached files, the diagnostics a user may attach, and the
// support status and contact.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/support/support_kinds.hpp"

namespace vantrel::ipc {

// Declared ahead of NewTicket and TicketDetailView because std::optional needs the complete type.
// Both hold it as optional, so "nothing attached" stays distinct from a record whose texts are all
// empty.
struct Diagnostics {
  std::string app_version;
  std::string os;
  std::string os_version;
  std::string arch;
  std::string locale;
  std::string deployment;
  // The ascending order comes from std::map, so equal settings are written alike whatever order
  // they were inserted in. An unordered map would lose that.
  std::map<std::string, std::string> settings;  // written in ascending key order
  std::vector<std::string> logs;
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// One file sent with a support message; `data` is the file's bytes in standard base64.
struct FileInput {
  std::string name;
  std::string mime;
  // The encoded text is longer than the file: with padding, 10 bytes become 16 characters. A limit
  // meant for the file's size must not be compared with data.size().
  std::string data;
  friend bool operator==(const FileInput&, const FileInput&) = default;
};

// The initialisers give a ticket built in code a category and severity. They are separate from the
// JSON rules, where only "files" is marked defaulted().
struct NewTicket {
  proto::Category category = proto::Category::Other;
  proto::Severity severity = proto::Severity::Normal;
  std::string subject;
  std::string description;
  std::optional<Diagnostics> diagnostics;
  std::vector<FileInput> files;
  friend bool operator==(const NewTicket&, const NewTicket&) = default;
};

struct SupportContactResult {
  bool network = false;
  // Empty optional and empty string are different results, so test has_value() before looking at
  // the text.
  std::optional<std::string> text;
  friend bool operator==(const SupportContactResult&, const SupportContactResult&) = default;
};

struct SupportStatusView {
  bool configured = false;
  std::optional<std::string> user_id;
  // Starts as empty text, which is none of the listed states, so code that builds this view has to
  // set it.
  std::string contact;  // "none", "requested", "ready", "failed" or "unconfigured"
  bool is_support_account = false;
  friend bool operator==(const SupportStatusView&, const SupportStatusView&) = default;
};

namespace ticket {
// The action structs sit in their own namespace because names such as Status and Note are too
// general for vantrel::ipc. Each holds only the payload; the ticket it applies to is not part of
// it and has to come from the caller.
struct Reply {
  std::string text;
  std::vector<FileInput> files;
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct Status {
  // Starts as Open, so a default-built Status action asks for Open rather than for "no change".
  proto::TicketStatus status = proto::TicketStatus::Open;
  std::string text;
  std::vector<FileInput> files;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Rate {
  // An 8-bit count that starts at 0. The type alone admits 0 to 255, so the accepted scale has to
  // be applied by the code that handles the action.
  std::uint8_t score = 0;
  std::string comment;
  friend bool operator==(const Rate&, const Rate&) = default;
};
struct Assign {
  std::string agent;
  friend bool operator==(const Assign&, const Assign&) = default;
};
struct Note {
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};
struct Merge {
  // Names the other ticket of the merge; TicketSummary and TicketEntryView show the same relation
  // as merged_into.
  std::string into;
  friend bool operator==(const Merge&, const Merge&) = default;
};
struct Tags {
  // Order and duplicates are kept as given, and both count in the comparison: {"a","b"} and
  // {"b","a"} are unequal.
  std::vector<std::string> tags;
  friend bool operator==(const Tags&, const Tags&) = default;
};
}  // namespace ticket

using TicketAction = std::variant<ticket::Reply, ticket::Status, ticket::Rate, ticket::Assign,
                                  ticket::Note, ticket::Merge, ticket::Tags>;

// One struct serves every kind of entry. The optional fields match payloads of the status, rate,
// assign and merge actions, and an unset one means the entry carries no such value, so check each
// before use.
struct TicketEntryView {
  std::string message_id;
  std::uint64_t at = 0;
  std::string author;  // "user" or "support"
  std::string kind;
  std::string text;
  std::optional<proto::TicketStatus> status;
  // Optional so that a score of 0 can be told from an entry without a score.
  std::optional<std::uint8_t> score;
  std::optional<std::string> agent;
  std::optional<std::string> merged_into;
  std::vector<std::string> attachments;
  // A flag for this one entry, whereas TicketSummary::unread is a number for the whole ticket.
  // Nothing here keeps the two in step, so code that changes one must see to the other.
  bool unread = false;
  friend bool operator==(const TicketEntryView&, const TicketEntryView&) = default;
};

struct TicketSummary {
  std::string id;
  std::string requester;
  std::string requester_name;
  std::string subject;
  proto::Category category = proto::Category::Other;
  proto::Severity severity = proto::Severity::Normal;
  proto::TicketStatus status = proto::TicketStatus::Open;
  std::uint64_t opened_at = 0;
  std::uint64_t last_activity = 0;
  // Unset until there is a time to show; a 0 here would read as a real timestamp. The same holds
  // for resolved_at.
  std::optional<std::uint64_t> first_response_at;
  std::optional<std::uint64_t> resolved_at;
  std::uint32_t unread = 0;
  bool waiting_on_user = false;
  std::optional<std::uint8_t> rating;
  // Unlike merged_into this cannot be absent, only empty, so readers have to test for empty text.
  std::string assignee;
  std::optional<std::string> merged_into;
  bool has_diagnostics = false;
  std::string latest_message;
  std::vector<TicketEntryView> entries;
  std::vector<std::string> tags;
  // A count, in contrast to merged_into, which holds a single ticket id. One describes tickets
  // merged into this one, the other where this one went.
  std::uint32_t merged_from = 0;
  friend bool operator==(const TicketSummary&, const TicketSummary&) = default;
};

// A ticket's response and resolution deadlines.
struct SlaView {
  // The two deadlines are independent: either can be set without the other.
  std::optional<std::uint64_t> first_response_due;
  std::optional<std::uint64_t> resolution_due;
  // Stored, not worked out from the deadlines, so it has to be set again whenever they or the
  // current time call for a different answer.
  bool breached = false;
  friend bool operator==(const SlaView&, const SlaView&) = default;
};

// Adds the deadlines beside the summary rather than inside it, so TicketSummary can be used
// without them. An unset sla means there are no deadlines to show, which differs from an SlaView
// with both deadlines unset.
struct TicketItemView {
  TicketSummary summary;  // written directly into the object
  std::optional<SlaView> sla;
  friend bool operator==(const TicketItemView&, const TicketItemView&) = default;
};

// Wraps the list item instead of repeating its fields, so a field added to TicketSummary and its
// description appears in both list and detail.
struct TicketDetailView {
  TicketItemView ticket;
  std::optional<Diagnostics> diagnostics;
  friend bool operator==(const TicketDetailView&, const TicketDetailView&) = default;
};

// ---- descriptions

template <>
struct Json<Diagnostics> : Record<Diagnostics> {
  using R = Diagnostics;
  static constexpr std::string_view name = "Diagnostics";
  // Set on this type and on the others that make up NewTicket and TicketAction; the pure view
  // types leave it out. Keep it when adding another input type.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // The table has static storage, which is what makes returning a reference to it valid. Keys
    // are written out apart from the field names, so renaming a field leaves the JSON unchanged,
    // while editing a key changes what the interface must send. Keys here use underscores, unlike
    // the camel case of the views.
    static constexpr auto m = std::tuple{
        member("app_version", &R::app_version),
        member("os", &R::os),
        member("os_version", &R::os_version),
        member("arch", &R::arch),
        member("locale", &R::locale),
        member("deployment", &R::deployment).defaulted(),
        member("settings", &R::settings).defaulted(),
        member("logs", &R::logs).defaulted(),
    };
    return m;
  }
};

template <>
struct Json<FileInput> : Record<FileInput> {
  static constexpr std::string_view name = "FileInput";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("name", &FileInput::name),
        member("mime", &FileInput::mime),
        member("data", &FileInput::data),
    };
    return m;
  }
};

// Category, severity, subject and description are not marked defaulted(), although the struct has
// initial values for the first two. The nested diagnostics and files are handled through their own
// Json specialisations.
template <>
struct Json<NewTicket> : Record<NewTicket> {
  using R = NewTicket;
  static constexpr std::string_view name = "NewTicket";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("category", &R::category),       member("severity", &R::severity),
        member("subject", &R::subject),         member("description", &R::description),
        member("diagnostics", &R::diagnostics), member("files", &R::files).defaulted(),
    };
    return m;
  }
};

template <>
struct Json<SupportContactResult> : Record<SupportContactResult> {
  static constexpr std::string_view name = "SupportContactResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("network", &SupportContactResult::network),
        member("text", &SupportContactResult::text),
    };
    return m;
  }
};

// Keys differ in spelling from the fields here, for example user_id is "userId". A new field needs
// its key written in the same camel case to match the other views.
template <>
struct Json<SupportStatusView> : Record<SupportStatusView> {
  using R = SupportStatusView;
  static constexpr std::string_view name = "SupportStatusView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("configured", &R::configured),
        member("userId", &R::user_id),
        member("contact", &R::contact),
        member("isSupportAccount", &R::is_support_account),
    };
    return m;
  }
};

// Only "files" is marked defaulted(), so the text is the part a reply has to bring. These
// alternatives do not list "action" in their tables; that key belongs to the TicketAction
// description.
template <>
struct Json<ticket::Reply> : Record<ticket::Reply> {
  static constexpr std::string_view name = "Reply";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("text", &ticket::Reply::text),
        member("files", &ticket::Reply::files).defaulted(),
    };
    return m;
  }
};
// The new status is the one key not marked defaulted(): message and files are extras to a status
// change, whereas in a reply the text is the main part.
template <>
struct Json<ticket::Status> : Record<ticket::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("status", &ticket::Status::status),
        member("text", &ticket::Status::text).defaulted(),
        member("files", &ticket::Status::files).defaulted(),
    };
    return m;
  }
};
template <>
struct Json<ticket::Rate> : Record<ticket::Rate> {
  static constexpr std::string_view name = "Rate";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("score", &ticket::Rate::score),
        member("comment", &ticket::Rate::comment).defaulted(),
    };
    return m;
  }
};
template <>
struct Json<ticket::Assign> : Record<ticket::Assign> {
  static constexpr std::string_view name = "Assign";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("agent", &ticket::Assign::agent)};
    return m;
  }
};
template <>
struct Json<ticket::Note> : Record<ticket::Note> {
  static constexpr std::string_view name = "Note";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("text", &ticket::Note::text)};
    return m;
  }
};
template <>
struct Json<ticket::Merge> : Record<ticket::Merge> {
  static constexpr std::string_view name = "Merge";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("into", &ticket::Merge::into)};
    return m;
  }
};
template <>
struct Json<ticket::Tags> : Record<ticket::Tags> {
  static constexpr std::string_view name = "Tags";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("tags", &ticket::Tags::tags)};
    return m;
  }
};

// Joins the seven payload descriptions into one object type with "action" as the discriminator. A
// merge, for example, is {"action":"merge","into":"..."}, with "into" taken from
// Json<ticket::Merge>.
template <>
struct Json<TicketAction> : Tagged<TicketAction> {
  static constexpr std::string_view name = "TicketAction";
  static constexpr std::string_view tag = "action";
  // The names stand in the same order as the alternatives of TicketAction: "reply" is index 0 and
  // "tags" index 6. Add or move both together. A name too many fails to compile, but one too few
  // leaves an empty last name without an error.
  static constexpr std::array<std::string_view, 7> variants = {"reply", "status", "rate", "assign",
                                                               "note",  "merge",  "tags"};
};

template <>
struct Json<TicketEntryView> : Record<TicketEntryView> {
  using R = TicketEntryView;
  static constexpr std::string_view name = "TicketEntryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("messageId", &R::message_id),
        member("at", &R::at),
        member("author", &R::author),
        member("kind", &R::kind),
        member("text", &R::text),
        member("status", &R::status),
        member("score", &R::score),
        member("agent", &R::agent),
        member("mergedInto", &R::merged_into),
        member("attachments", &R::attachments),
        member("unread", &R::unread),
    };
    return m;
  }
};

// Lists the entries in full through Json<TicketEntryView>, so a summary carries the whole
// conversation it was given, not just latest_message.
template <>
struct Json<TicketSummary> : Record<TicketSummary> {
  using R = TicketSummary;
  static constexpr std::string_view name = "TicketSummary";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("requester", &R::requester),
        member("requesterName", &R::requester_name),
        member("subject", &R::subject),
        member("category", &R::category),
        member("severity", &R::severity),
        member("status", &R::status),
        member("openedAt", &R::opened_at),
        member("lastActivity", &R::last_activity),
        member("firstResponseAt", &R::first_response_at),
        member("resolvedAt", &R::resolved_at),
        member("unread", &R::unread),
        member("waitingOnUser", &R::waiting_on_user),
        member("rating", &R::rating),
        member("assignee", &R::assignee),
        member("mergedInto", &R::merged_into),
        member("hasDiagnostics", &R::has_diagnostics),
        member("latestMessage", &R::latest_message),
        member("entries", &R::entries),
        member("tags", &R::tags),
        member("mergedFrom", &R::merged_from),
    };
    return m;
  }
};

template <>
struct Json<SlaView> : Record<SlaView> {
  using R = SlaView;
  static constexpr std::string_view name = "SlaView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("firstResponseDue", &R::first_response_due),
        member("resolutionDue", &R::resolution_due),
        member("breached", &R::breached),
    };
    return m;
  }
};

// Because the summary is flattened, its keys share one object with "sla":
// {"id":...,"subject":...,"sla":...}. No key of TicketSummary may therefore be called "sla".
template <>
struct Json<TicketItemView> : Record<TicketItemView> {
  static constexpr std::string_view name = "TicketItemView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("ticket", &TicketItemView::summary).flattened(),
        member("sla", &TicketItemView::sla),
    };
    return m;
  }
};

// Here "ticket" is not flattened, so it is a real nested object. The id is found at ticket.id,
// with "sla" beside it, and "diagnostics" stands one level up.
template <>
struct Json<TicketDetailView> : Record<TicketDetailView> {
  static constexpr std::string_view name = "TicketDetailView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("ticket", &TicketDetailView::ticket),
        member("diagnostics", &TicketDetailView::diagnostics),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
