#pragma once
// The store-job bodies that change the mail state from outside a command: arrivals filed as spam
// or support, a matched filter's actions, the snooze wake, the settling of a sent message, and the
// retention record read and written for its settings. Each runs one mailbox operation between
// the two encodings of the retention record (`commit_retention_change`): one commit writes what
// the operation changed, with the retention record only when its bytes changed. Each is a value
// to hand to `run_store_job` (or `engine_job`); the caller does what the value asks (queueing,
// `engine_apply` of the commit's removals, the change signal).

#include <cstdint>
#include <expected>
#include <vector>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"

namespace vantrel::api {

// A body's value and the commit's change set.
template <class T>
struct MailStateValue {
  T value;
  mail::MailboxCommitResult changes;
};
template <>
struct MailStateValue<void> {
  mail::MailboxCommitResult changes;
};
template <class T>
using MailStateBodyResult = std::expected<MailStateValue<T>, mail::DeliveryError>;

// An arrived message moved to spam (`to_spam`) or to support: the move's outcome (the number of
// items it changed, 0 for an id the mailbox does not hold).
struct FileArrival {
  proto::Id16 id{};
  bool to_spam = true;
  MailStateBodyResult<mail::ItemResult<std::uint64_t>> operator()(mail::MailState& state,
                                                                  store::Store& store,
                                                                  const mail::StoreJobEnv& env);
};
FileArrival file_arrival_as_spam(proto::Id16 id);
FileArrival file_arrival_as_support(proto::Id16 id);

// Items the user reported: into spam (`spam`) or back into the inbox. Every id must name an item
// of the mailbox, else not_found and nothing moves; the outcome is the number of items the move
// changed (a move that changes nothing rewrites no stored record).
struct SpamMove {
  std::vector<proto::Id16> ids;
  bool spam = true;
  MailStateBodyResult<mail::ItemResult<std::uint64_t>> operator()(mail::MailState& state,
                                                                  store::Store& store,
                                                                  const mail::StoreJobEnv& env);
};
SpamMove spam_move_job(std::vector<proto::Id16> ids, bool spam);

// A matched filter rule's actions applied to the arrived message, in order, each as the mail
// action command applies it. An action that fails (a label or folder gone since the rule was
// saved) is skipped and logged ("filter_action_skipped" with its code); the others still run.
// The value lists the skipped ones.
struct SkippedFilterAction {
  std::size_t index = 0;  // in the rule's action list
  proto::ErrorKind kind = proto::ErrorKind::NotFound;
  friend bool operator==(const SkippedFilterAction&, const SkippedFilterAction&) = default;
};
struct FilterActions {
  ipc::Target target;
  std::vector<ipc::MailAction> actions;
  MailStateBodyResult<std::vector<SkippedFilterAction>> operator()(mail::MailState& state,
                                                                   store::Store& store,
                                                                   const mail::StoreJobEnv& env);
};
FilterActions apply_filter_actions(ipc::Target target, std::vector<ipc::MailAction> actions);

// The automatic reply of the filters to an arrived message: addressed to its sender, under the
// reply's own subject (when that is blank, the message's subject as any reply's: "Re: " added
// unless it begins so, cut to 998 bytes on a character boundary), with the reply's HTML, in
// reply to the message. Built and scheduled as any send with the shortest undo window, over the
// session's compose store (whose mailbox the recipient checks read). Whether a reply is due, and
// noting the sender answered, are the caller's (`auto_reply_due`, the filters record).
inline constexpr std::uint32_t kFilterReplyUndoSecs = 5;
struct FilterReplyTo {
  std::string sender;
  std::string subject;
  proto::Id16 message{};
};
ipc::DraftInput filter_reply_input(const proto::AutoReply& reply, const FilterReplyTo& to);
compose::ComposeResult<ipc::SendScheduled> build_filter_reply(compose::ComposeStore& store,
                                                              const proto::AutoReply& reply,
                                                              const FilterReplyTo& to,
                                                              std::uint64_t now);

// Every item snoozed until `now` or earlier comes back unread (`wake_snoozed`): the woken ids, in
// id order. An empty list still commits (nothing).
struct WakeDueItems {
  std::uint64_t now = 0;
  MailStateBodyResult<std::vector<proto::Id16>> operator()(mail::MailState& state,
                                                           store::Store& store,
                                                           const mail::StoreJobEnv& env);
};
WakeDueItems wake_due_items(std::uint64_t now);

// A sent message handed on: out of the outbox into sent, or into support when it was marked as a
// support message (`file_sent_message`). An id the mailbox does not hold changes nothing.
struct SettleSentMessage {
  proto::Id16 id{};
  MailStateBodyResult<void> operator()(mail::MailState& state, store::Store& store,
                                       const mail::StoreJobEnv& env);
};
SettleSentMessage settle_sent_message(proto::Id16 id);

// The retention record as it is, with its stored encoding.
struct RetentionSnapshot {
  proto::RetentionRecord record;
  proto::Bytes encoding;
};
struct ReadRetentionState {
  MailStateBodyResult<RetentionSnapshot> operator()(mail::MailState& state, store::Store& store,
                                                    const mail::StoreJobEnv& env);
};
ReadRetentionState read_retention_state();
// The record replaced: written exactly when its encoding differs from the old one's.
struct WriteRetentionState {
  proto::RetentionRecord record;
  MailStateBodyResult<void> operator()(mail::MailState& state, store::Store& store,
                                       const mail::StoreJobEnv& env);
};
WriteRetentionState write_retention_state(proto::RetentionRecord record);

}  // namespace vantrel::api
