#pragma once
// Mail actions over one mailbox: a target resolved to the exact messages an action changes, the
// action as a mailbox item change, the change applied with a copy of what it replaced, that copy
// put back, and the log of undoable changes with its tokens.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"

namespace vantrel::api {

inline constexpr std::uint64_t kSnoozeMaxAheadSecs = 31'622'400;  // 366 days
inline constexpr std::size_t kUndoEntriesMax = 20;
inline constexpr std::uint64_t kUndoLifetimeSecs = 600;

// The messages the action changes: at most 10,000 ids in all (else invalid_setting, before any
// lookup); the scope ("scope", else "all") and "all" as list keys; each conversation id its
// messages (only those in the scope for the placement actions, only the latest of them for Star
// and Pin), else that one message; each message id that message; not_found for any id or place
// that names nothing. In first-seen order, no id twice.
std::expected<std::vector<proto::Id16>, MailKind> resolve_action_target(
    mail::Mailbox& mailbox, const ipc::Target& target, const ipc::MailAction& action);

// The item change of an action at `now`: a label key of an existing label, a folder key (not
// drafts or outbox: invalid_setting), a snooze time after now and at most 366 days ahead.
std::expected<mail::ItemAction, MailKind> action_operation(const mail::Mailbox& mailbox,
                                                           const ipc::MailAction& action,
                                                           std::uint64_t now);

// The items as they were before the change, of those the change altered.
struct UndoRecord {
  std::vector<proto::MailItem> before;
};

// Applies the change to the ids and answers how many items changed with the copies of those
// items as they were, and the ids of those whose search documents changed with them.
struct AppliedAction {
  std::uint64_t changed = 0;
  UndoRecord undo;
  std::vector<proto::Id16> refiled;
};
std::expected<AppliedAction, MailKind> snapshot_and_apply(mail::Mailbox& mailbox,
                                                          std::span<const proto::Id16> ids,
                                                          const mail::ItemAction& op);

// Puts back each item of the record that the mailbox still holds; answers how many. With
// `refiled`, appends the ids of those whose search documents changed with them.
std::uint64_t restore_undo_record(mail::Mailbox& mailbox, const UndoRecord& record,
                                  std::vector<proto::Id16>* refiled = nullptr);

// Whether a message's search document differs between the two states of its item: the document
// holds the folder and the date of the item (and the message's texts, which no action changes),
// not its flags, labels or snooze time.
bool search_document_changed(const proto::MailItem& before, const proto::MailItem& after) noexcept;

// The undoable changes of one session: at most 20, each usable once within 600 s of its push.
// Tokens are "1", "2", ... in push order; a token is decimal digits with an optional leading '+'
// that fits 64 bits.
class UndoLog {
 public:
  std::string push(UndoRecord record, std::uint64_t now);
  // The record of that token, taken out; none for an unknown, used, expired or malformed token.
  std::optional<UndoRecord> take(std::string_view token, std::uint64_t now);
  void clear();

 private:
  struct Entry {
    std::uint64_t token = 0;
    std::uint64_t at = 0;
    UndoRecord record;
  };
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::deque<Entry> entries_;
};

}  // namespace vantrel::api

namespace vantrel::api {

// The unread messages of the conversation `id` names, in conversation order; the message of
// that id alone when no conversation has it and it is unread; none for an unknown id.
std::vector<proto::Id16> open_unread(mail::Mailbox& mailbox, const proto::Id16& id);

}  // namespace vantrel::api
