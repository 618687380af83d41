/*
 * Each mail state change is packed as a job: a factory stores the arguments, and the call operator
 * later runs them against the mail state and the store. All the operators except SettleSentMessage
 * pass their work as a callback to in_commit_frame, which runs it inside
 * mail::commit_retention_change and pairs the result with the committed changes. A failed commit
 * comes back as a delivery error, while a refused move or a skipped filter action travels inside
 * the value. The two filter reply functions stand apart and build an outgoing message from an
 * automatic reply.
 */
#include "vantrel/api/session/mail_state_jobs.hpp"

#include <optional>
#include <utility>

#include "vantrel/api/actions/quote.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

// The log target of the arrival processing, whose filters these actions are.
constexpr std::string_view kArrivalsLogTarget = "vantrel::api::session::arrivals";

// One mailbox operation between the two encodings of the retention record, then its commit.
template <class T, class Op>
MailStateBodyResult<T> in_commit_frame(mail::MailState& state, store::Store& store,
                                       std::uint64_t now, Op&& op) {
  // An operation without a result has nothing to put into an optional, so it goes straight to the
  // commit and only the changes are returned.
  if constexpr (std::is_void_v<T>) {
    auto committed = mail::commit_retention_change(state.mailbox, store, now, op);
    if (!committed) return std::unexpected(mail::DeliveryError::mail(std::move(committed.error())));
    return MailStateValue<void>{std::move(*committed)};
  } else {
    // The commit does not see what op returns, so the result is carried out through this optional.
    // It is read only after a successful commit, which relies on the callback having run by then.
    std::optional<T> value;
    auto committed = mail::commit_retention_change(state.mailbox, store, now,
                                                   [&](mail::Mailbox& m) { value.emplace(op(m)); });
    if (!committed) return std::unexpected(mail::DeliveryError::mail(std::move(committed.error())));
    return MailStateValue<T>{std::move(*value), std::move(*committed)};
  }
}

}  // namespace

MailStateBodyResult<mail::ItemResult<std::uint64_t>> FileArrival::operator()(
    mail::MailState& state, store::Store& store, const mail::StoreJobEnv& env) {
  const proto::FolderRef folder =
      proto::FolderRef::of(to_spam ? proto::FolderRef::kSpam : proto::FolderRef::kSupport);
  // The move takes a range of ids, so the single id is passed as a range of length one over this
  // local.
  const proto::Id16 one = id;
  return in_commit_frame<mail::ItemResult<std::uint64_t>>(
      state, store, env.now, [&](mail::Mailbox& m) {
        return mail::apply_item_action(m, {&one, 1}, mail::ItemAction::move(folder));
      });
}

FileArrival file_arrival_as_spam(proto::Id16 id) { return FileArrival{id, true}; }
FileArrival file_arrival_as_support(proto::Id16 id) { return FileArrival{id, false}; }

MailStateBodyResult<mail::ItemResult<std::uint64_t>> SpamMove::operator()(
    mail::MailState& state, store::Store& store, const mail::StoreJobEnv& env) {
  const proto::FolderRef folder =
      proto::FolderRef::of(spam ? proto::FolderRef::kSpam : proto::FolderRef::kInbox);
  return in_commit_frame<mail::ItemResult<std::uint64_t>>(
      state, store, env.now, [&](mail::Mailbox& m) -> mail::ItemResult<std::uint64_t> {
        // Every id is looked up before the first move, so one unknown id refuses the whole batch:
        // with A, B and an unknown C, neither A nor B changes folder. The refusal is the
        // operation's value and the commit does not learn of it, so a caller must check the inner
        // result too.
        for (const auto& id : ids) {
          if (mail::mailbox_find(m, id) == nullptr)
            return std::unexpected(proto::ErrorKind::NotFound);
        }
        return mail::apply_item_action(m, ids, mail::ItemAction::move(folder));
      });
}

SpamMove spam_move_job(std::vector<proto::Id16> ids, bool spam) {
  return SpamMove{std::move(ids), spam};
}

MailStateBodyResult<std::vector<SkippedFilterAction>> FilterActions::operator()(
    mail::MailState& state, store::Store& store, const mail::StoreJobEnv& env) {
  return in_commit_frame<std::vector<SkippedFilterAction>>(
      state, store, env.now, [&](mail::Mailbox& m) {
        std::vector<SkippedFilterAction> skipped;
        for (std::size_t i = 0; i < actions.size(); ++i) {
          // The lambda lets the first failing step end this action alone. The target is resolved
          // anew for each action, against the mailbox as the earlier actions left it.
          auto applied = [&]() -> std::expected<void, MailKind> {
            auto ids = resolve_action_target(m, target, actions[i]);
            if (!ids) return std::unexpected(ids.error());
            auto op = action_operation(m, actions[i], env.now);
            if (!op) return std::unexpected(op.error());
            auto done = mail::apply_item_action(m, *ids, *op);
            if (!done) return std::unexpected(done.error());
            return {};
          }();
          if (!applied) {
            VANTREL_EVENT(rt::log::Level::Warn, kArrivalsLogTarget, "filter_action_skipped",
                          rt::log::code(applied.error()));
            // The index is the position in actions. If the second of three fails, the list holds
            // one entry with index 1 and the third is still tried.
            skipped.push_back({i, applied.error()});
          }
        }
        return skipped;
      });
}

FilterActions apply_filter_actions(ipc::Target target, std::vector<ipc::MailAction> actions) {
  return FilterActions{std::move(target), std::move(actions)};
}

ipc::DraftInput filter_reply_input(const proto::AutoReply& reply, const FilterReplyTo& to) {
  ipc::DraftInput in;
  in.to = {to.sender};
  // A subject of nothing but white space counts as blank and gives way to a reply subject made
  // from the answered message. Any other subject is used as written, without trimming.
  const bool blank = proto::trim_white_space(reply.subject).empty();
  in.subject = blank ? reply_subject(to.subject, ReplyKind::Reply) : reply.subject;
  in.html = reply.html;
  in.in_reply_to = proto::id16_to_hex(to.message);
  return in;
}

compose::ComposeResult<ipc::SendScheduled> build_filter_reply(compose::ComposeStore& store,
                                                              const proto::AutoReply& reply,
                                                              const FilterReplyTo& to,
                                                              std::uint64_t now) {
  return compose::build_outgoing_message(store, filter_reply_input(reply, to),
                                         ipc::SendRequest{kFilterReplyUndoSecs, std::nullopt}, now);
}

MailStateBodyResult<std::vector<proto::Id16>> WakeDueItems::operator()(mail::MailState& state,
                                                                       store::Store& store,
                                                                       const mail::StoreJobEnv&) {
  // The time stored in the job, not the environment's, serves both the commit and the choice of
  // due items, so the two agree however late the job runs.
  return in_commit_frame<std::vector<proto::Id16>>(
      state, store, now, [&](mail::Mailbox& m) { return mail::wake_snoozed(m, now); });
}

WakeDueItems wake_due_items(std::uint64_t now) { return WakeDueItems{now}; }

MailStateBodyResult<void> SettleSentMessage::operator()(mail::MailState& state, store::Store& store,
                                                        const mail::StoreJobEnv& env) {
  auto filed = mail::commit_outbox_filing(state.mailbox, store, id, env.now);
  if (!filed) return std::unexpected(mail::DeliveryError::mail(std::move(filed.error())));
  return MailStateValue<void>{std::move(*filed)};
}

SettleSentMessage settle_sent_message(proto::Id16 id) { return SettleSentMessage{id}; }

MailStateBodyResult<RetentionSnapshot> ReadRetentionState::operator()(
    mail::MailState& state, store::Store& store, const mail::StoreJobEnv& env) {
  // Filled inside the callback, so the encoded bytes and the returned record describe the same
  // state.
  std::optional<std::expected<proto::Bytes, proto::ProtoError>> encoding;
  auto read = in_commit_frame<proto::RetentionRecord>(state, store, env.now, [&](mail::Mailbox& m) {
    encoding.emplace(proto::encode_retention_record(m.retention.record));
    return m.retention.record;
  });
  // The commit's error has to be checked first, because encoding may still be empty when the
  // commit failed.
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*encoding) {
    return std::unexpected(mail::DeliveryError::storage(store::StoreError::malformed("retention")));
  }
  return MailStateValue<RetentionSnapshot>{
      RetentionSnapshot{std::move(read->value), std::move(**encoding)}, std::move(read->changes)};
}

ReadRetentionState read_retention_state() { return ReadRetentionState{}; }

MailStateBodyResult<void> WriteRetentionState::operator()(mail::MailState& state,
                                                          store::Store& store,
                                                          const mail::StoreJobEnv& env) {
  // The whole record is replaced, not merged. A caller that wants to change one field must start
  // from a recent read, or it overwrites what was set in between.
  return in_commit_frame<void>(state, store, env.now,
                               [&](mail::Mailbox& m) { m.retention.record = record; });
}

WriteRetentionState write_retention_state(proto::RetentionRecord record) {
  return WriteRetentionState{std::move(record)};
}

}  // namespace vantrel::api
