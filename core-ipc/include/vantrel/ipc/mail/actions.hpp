#pragma once
// Acting on mail and the rules that act on it later, as the interface reads and writes them: the
// mail actions and their targets, the results of actions, the retention rules, follow-ups and the
// send-limit view; with the rules that check a target, time the send pause and decide an
// automatic reply.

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
#include "vantrel/ipc/mail/place.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/delivery/send_window.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"

namespace vantrel::ipc {

// ---- mail actions

// A variant without members: all of one kind are equal.
struct UnitVariant {
  friend bool operator==(const UnitVariant&, const UnitVariant&) = default;
};

namespace action {
struct MarkRead : UnitVariant {};
struct MarkUnread : UnitVariant {};
struct Star : UnitVariant {};
struct Unstar : UnitVariant {};
struct Pin : UnitVariant {};
struct Unpin : UnitVariant {};
struct Keep : UnitVariant {};
struct Unkeep : UnitVariant {};
struct AddLabel {
  std::string label;
  friend bool operator==(const AddLabel&, const AddLabel&) = default;
};
struct RemoveLabel {
  std::string label;
  friend bool operator==(const RemoveLabel&, const RemoveLabel&) = default;
};
struct Move {
  std::string folder;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Archive : UnitVariant {};
struct Trash : UnitVariant {};
struct Restore : UnitVariant {};
struct Snooze {
  std::uint64_t until = 0;  // Unix seconds
  friend bool operator==(const Snooze&, const Snooze&) = default;
};
struct Unsnooze : UnitVariant {};
}  // namespace action

using MailAction =
    std::variant<action::MarkRead, action::MarkUnread, action::Star, action::Unstar, action::Pin,
                 action::Unpin, action::Keep, action::Unkeep, action::AddLabel, action::RemoveLabel,
                 action::Move, action::Archive, action::Trash, action::Restore, action::Snooze,
                 action::Unsnooze>;

// Whether a listed conversation adds only its messages in the narrowing place (Star, Pin, Move,
// Archive, Trash, Restore, Snooze, Unsnooze) rather than all of them.
bool action_narrows(const MailAction& a) noexcept;

struct Target {
  std::vector<std::string> conversations;
  std::vector<std::string> messages;
  std::optional<std::string> scope;
  std::optional<std::string> all;
  friend bool operator==(const Target&, const Target&) = default;
};

inline constexpr std::size_t kTargetIdsMax = 10'000;

// The places a target names, by their form.
struct TargetPlaces {
  std::optional<Place> narrowing;  // `scope` when given, else `all`
  std::optional<Place> all;
  friend bool operator==(const TargetPlaces&, const TargetPlaces&) = default;
};

// The checks before a target is resolved, in order: over 10,000 ids is invalid_setting; a place
// key of no known form is not_found; `all` "scheduled" is invalid_setting.
std::expected<TargetPlaces, proto::ErrorKind> check_target(const Target& t);

struct UndoableActionResult {
  std::uint32_t changed = 0;
  std::optional<std::string> undo;
  friend bool operator==(const UndoableActionResult&, const UndoableActionResult&) = default;
};

struct DeleteForeverResult {
  std::uint32_t deleted = 0;
  std::uint32_t held = 0;
  friend bool operator==(const DeleteForeverResult&, const DeleteForeverResult&) = default;
};

// How a folder is deleted: "move_up" (its subfolders and messages go to its parent) or
// "archive_all" (its whole subtree goes, the messages to archive).
enum class FolderDeleteMode : std::uint8_t { MoveUp = 0, ArchiveAll = 1 };

struct FilterRunResult {
  std::uint32_t matched = 0;
  friend bool operator==(const FilterRunResult&, const FilterRunResult&) = default;
};

// ---- the automatic reply

// What marks an arriving message as sent by a program.
struct AutomatedMarks {
  bool automated = false;                          // the arrival's own judgement
  std::optional<std::string_view> auto_submitted;  // the "Auto-Submitted" header's value
};

// Whether an arriving message from `sender` gets the automatic reply at `now`: the reply is on,
// the sender is not `own`, `now` lies in [start, end), and the sender got none for
// `resendAfterDays` days (0 counts as one, so two accounts' replies cannot answer each other
// without end). Mail marked automated, or whose Auto-Submitted is other than "no", gets none.
bool auto_reply_due(const proto::AutoReply& reply, std::string_view sender, std::string_view own,
                    std::uint64_t now, std::optional<std::uint64_t> last_sent,
                    const AutomatedMarks& marks);

// The filters `mail_set_filters` stores: the rules and automatic reply the interface sent, with
// the senders already answered and the rule counter kept from the stored record.
proto::MailFilters filters_from_form(const proto::MailFilters& stored, proto::MailFilters form);

// ---- retention

enum class RuleAction : std::uint8_t { DeleteMessage, RemoveAttachments };
enum class RuleAgeFrom : std::uint8_t { Date, Read };

namespace scope {
struct Mailbox : UnitVariant {};
struct Folder {
  std::string folder;
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct Label {
  std::uint32_t label = 0;
  friend bool operator==(const Label&, const Label&) = default;
};
struct Contact {
  std::string user_id;
  friend bool operator==(const Contact&, const Contact&) = default;
};
struct Conversation {
  std::string conversation;
  friend bool operator==(const Conversation&, const Conversation&) = default;
};
struct Trash : UnitVariant {};
}  // namespace scope

using RuleScope = std::variant<scope::Mailbox, scope::Folder, scope::Label, scope::Contact,
                               scope::Conversation, scope::Trash>;

struct RuleConditions {
  std::optional<bool> read;
  std::optional<bool> has_attachments;
  std::optional<std::uint64_t> min_size_bytes;
  std::optional<std::string> sender;
  std::optional<std::uint32_t> label;
  friend bool operator==(const RuleConditions&, const RuleConditions&) = default;
};

struct RuleForm {
  RuleScope scope;
  std::uint32_t older_than_days = 0;
  RuleAgeFrom age_from = RuleAgeFrom::Date;
  RuleConditions conditions;
  RuleAction action = RuleAction::DeleteMessage;
  friend bool operator==(const RuleForm&, const RuleForm&) = default;
};

struct RetentionRuleView {
  std::uint32_t id = 0;
  RuleForm rule;
  bool enabled = false;
  friend bool operator==(const RetentionRuleView&, const RetentionRuleView&) = default;
};

struct RetentionRulesView {
  std::vector<RetentionRuleView> rules;
  bool weekly_summary = false;
  std::optional<std::uint64_t> org_min_days;
  std::optional<std::uint64_t> org_max_days;
  friend bool operator==(const RetentionRulesView&, const RetentionRulesView&) = default;
};

struct RetentionPreview {
  std::optional<std::uint32_t> id;
  std::uint32_t count = 0;
  friend bool operator==(const RetentionPreview&, const RetentionPreview&) = default;
};

// ---- follow-ups and the send limit

struct FollowUpView {
  std::string message_id;
  std::string conversation_id;
  std::string subject;
  std::vector<std::string> to;
  std::uint64_t sent = 0;
  std::uint64_t due = 0;
  bool is_due = false;
  friend bool operator==(const FollowUpView&, const FollowUpView&) = default;
};

struct BackoffPeerView {
  std::string user_id;
  std::string display_name;
  std::uint64_t until = 0;
  friend bool operator==(const BackoffPeerView&, const BackoffPeerView&) = default;
};

struct SendLimitView {
  std::uint32_t limit = 0;
  std::uint32_t sent_last_minute = 0;
  std::optional<std::uint64_t> paused_until;
  std::vector<BackoffPeerView> backing_off;
  friend bool operator==(const SendLimitView&, const SendLimitView&) = default;
};

inline constexpr std::uint64_t kSendWindowSecs = proto::kSendWindowSecs;

// The view at `now` from the limit, the times of recent sends (any order; counted by the engine's
// own rule, proto::send_window_answer: a time after now counts as now) and the back-off table
// (entries whose time has passed are dropped; the rest ordered by user id, then time). While the
// window is full, sending resumes 60 seconds after the send that must leave it before one more fits
// (a limit of 0: now + 60), never before now + 1.
SendLimitView send_limit_view(std::uint32_t limit, std::span<const std::uint64_t> sends,
                              std::uint64_t now, std::vector<BackoffPeerView> backing_off);

// ---- descriptions

template <>
struct Json<action::AddLabel> : Record<action::AddLabel> {
  static constexpr std::string_view name = "AddLabel";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("label", &action::AddLabel::label)};
    return m;
  }
};
template <>
struct Json<action::RemoveLabel> : Record<action::RemoveLabel> {
  static constexpr std::string_view name = "RemoveLabel";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("label", &action::RemoveLabel::label)};
    return m;
  }
};
template <>
struct Json<action::Move> : Record<action::Move> {
  static constexpr std::string_view name = "Move";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("folder", &action::Move::folder)};
    return m;
  }
};
template <>
struct Json<action::Snooze> : Record<action::Snooze> {
  static constexpr std::string_view name = "Snooze";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("until", &action::Snooze::until)};
    return m;
  }
};

template <>
struct Json<MailAction> : Tagged<MailAction> {
  static constexpr std::string_view name = "MailAction";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 16> variants = {
      "mark_read", "mark_unread",  "star", "unstar",  "pin",   "unpin",   "keep",   "unkeep",
      "add_label", "remove_label", "move", "archive", "trash", "restore", "snooze", "unsnooze"};
};

template <>
struct Json<Target> : Record<Target> {
  static constexpr std::string_view name = "Target";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("conversations", &Target::conversations).defaulted(),
        member("messages", &Target::messages).defaulted(),
        member("scope", &Target::scope).defaulted(),
        member("all", &Target::all).defaulted(),
    };
    return m;
  }
};

template <>
struct Json<UndoableActionResult> : Record<UndoableActionResult> {
  static constexpr std::string_view name = "UndoableActionResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("changed", &UndoableActionResult::changed),
        member("undo", &UndoableActionResult::undo),
    };
    return m;
  }
};
template <>
struct Json<DeleteForeverResult> : Record<DeleteForeverResult> {
  static constexpr std::string_view name = "DeleteForeverResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("deleted", &DeleteForeverResult::deleted),
        member("held", &DeleteForeverResult::held),
    };
    return m;
  }
};
template <>
struct Json<FolderDeleteMode> : Enum<FolderDeleteMode> {
  static constexpr std::string_view name = "FolderDeleteMode";
  static constexpr std::array<std::string_view, 2> table = {"move_up", "archive_all"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<FilterRunResult> : Record<FilterRunResult> {
  static constexpr std::string_view name = "FilterRunResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("matched", &FilterRunResult::matched)};
    return m;
  }
};

template <>
struct Json<RuleAction> : Enum<RuleAction> {
  static constexpr std::string_view name = "RuleAction";
  static constexpr std::array<std::string_view, 2> table = {"delete_message", "remove_attachments"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<RuleAgeFrom> : Enum<RuleAgeFrom> {
  static constexpr std::string_view name = "RuleAgeFrom";
  static constexpr std::array<std::string_view, 2> table = {"date", "read"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<scope::Folder> : Record<scope::Folder> {
  static constexpr std::string_view name = "Folder";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("folder", &scope::Folder::folder)};
    return m;
  }
};
template <>
struct Json<scope::Label> : Record<scope::Label> {
  static constexpr std::string_view name = "Label";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("label", &scope::Label::label)};
    return m;
  }
};
template <>
struct Json<scope::Contact> : Record<scope::Contact> {
  static constexpr std::string_view name = "Contact";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("user_id", &scope::Contact::user_id)};
    return m;
  }
};
template <>
struct Json<scope::Conversation> : Record<scope::Conversation> {
  static constexpr std::string_view name = "Conversation";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m =
        std::tuple{member("conversation", &scope::Conversation::conversation)};
    return m;
  }
};

template <>
struct Json<RuleScope> : Tagged<RuleScope> {
  static constexpr std::string_view name = "RuleScope";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 6> variants = {"mailbox", "folder",       "label",
                                                               "contact", "conversation", "trash"};
};

template <>
struct Json<RuleConditions> : Record<RuleConditions> {
  using R = RuleConditions;
  static constexpr std::string_view name = "RuleConditions";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("read", &R::read),
        member("hasAttachments", &R::has_attachments),
        member("minSizeBytes", &R::min_size_bytes),
        member("sender", &R::sender),
        member("label", &R::label),
    };
    return m;
  }
};

template <>
struct Json<RuleForm> : Record<RuleForm> {
  using R = RuleForm;
  static constexpr std::string_view name = "RuleForm";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("scope", &R::scope),      member("olderThanDays", &R::older_than_days),
        member("ageFrom", &R::age_from), member("conditions", &R::conditions).defaulted(),
        member("action", &R::action),
    };
    return m;
  }
};

template <>
struct Json<RetentionRuleView> : Record<RetentionRuleView> {
  using R = RetentionRuleView;
  static constexpr std::string_view name = "RetentionRuleView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("rule", &R::rule),
        member("enabled", &R::enabled),
    };
    return m;
  }
};

template <>
struct Json<RetentionRulesView> : Record<RetentionRulesView> {
  using R = RetentionRulesView;
  static constexpr std::string_view name = "RetentionRulesView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("rules", &R::rules),
        member("weeklySummary", &R::weekly_summary),
        member("orgMinDays", &R::org_min_days),
        member("orgMaxDays", &R::org_max_days),
    };
    return m;
  }
};

template <>
struct Json<RetentionPreview> : Record<RetentionPreview> {
  static constexpr std::string_view name = "RetentionPreview";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &RetentionPreview::id),
        member("count", &RetentionPreview::count),
    };
    return m;
  }
};

template <>
struct Json<FollowUpView> : Record<FollowUpView> {
  using R = FollowUpView;
  static constexpr std::string_view name = "FollowUpView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("messageId", &R::message_id),
        member("conversationId", &R::conversation_id),
        member("subject", &R::subject),
        member("to", &R::to),
        member("sent", &R::sent),
        member("due", &R::due),
        member("isDue", &R::is_due),
    };
    return m;
  }
};

template <>
struct Json<BackoffPeerView> : Record<BackoffPeerView> {
  using R = BackoffPeerView;
  static constexpr std::string_view name = "BackoffPeerView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("userId", &R::user_id),
        member("displayName", &R::display_name),
        member("until", &R::until),
    };
    return m;
  }
};

template <>
struct Json<SendLimitView> : Record<SendLimitView> {
  using R = SendLimitView;
  static constexpr std::string_view name = "SendLimitView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("limit", &R::limit),
        member("sentLastMinute", &R::sent_last_minute),
        member("pausedUntil", &R::paused_until),
        member("backingOff", &R::backing_off),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
