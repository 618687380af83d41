/*
 * Small store jobs that answer questions about the mailbox, the outbox and the sync log. Each
 * coroutine builds a body that owns its arguments, hands it to run_store_job and returns what the
 * body copied out of MailState, so callers hold no reference into the state. The pending helpers
 * are plain functions that work directly on an outbox, and the two recipient jobs wrap them. None
 * of the bodies touches the store it is given; merge_peer_clock_job is the one that changes state,
 * and only the log in memory.
 */
#include "vantrel/mail/store/sync_jobs.hpp"

#include <utility>

#include "vantrel/sync/sync_error.hpp"
#include "vantrel/sync/sync_msg.hpp"

namespace vantrel::mail {

// Waiting and delivering count as pending; a recipient in any other status is settled.
bool recipient_pending(const proto::OutboxRecipient& recipient) noexcept {
  return std::holds_alternative<proto::RecipientWaiting>(recipient.status) ||
         std::holds_alternative<proto::RecipientDelivering>(recipient.status);
}

bool outbox_recipient_pending(const OutboxMap& outbox, const Id16& message_id,
                              std::uint32_t index) {
  // The bounds check must come before the subscript. An unknown message and an index past the end
  // both answer false: with two recipients, index 2 is not pending.
  const auto it = outbox.find(message_id);
  return it != outbox.end() && index < it->second.recipients.size() &&
         recipient_pending(it->second.recipients[index]);
}

// The set folds repeats together, so an address awaited by three messages appears once.
std::set<std::string> pending_recipients(const OutboxMap& outbox) {
  std::set<std::string> out;
  for (const auto& [id, entry] : outbox) {
    for (const auto& r : entry.recipients) {
      if (recipient_pending(r)) out.emplace(r.address.view());
    }
  }
  return out;
}

rt::awaitable<StoreJobResult<std::optional<proto::FolderRef>>> message_folder_job(
    StoreJobContext ctx, Id16 message_id) {
  auto body = [message_id](MailState& state, store::Store&, const StoreJobEnv&)
      -> std::expected<std::optional<proto::FolderRef>, DeliveryError> {
    const proto::MailItem* item = mailbox_find(state.mailbox, message_id);
    // An absent message is a normal answer of none, not a job failure.
    if (item == nullptr) return std::nullopt;
    return item->folder;
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

// What comes back depends on the item's origin: a sent item returns the caller's text unchanged, a
// received one returns its stored sender and ignores the text.
rt::awaitable<StoreJobResult<std::optional<std::string>>> fetch_key_job(StoreJobContext ctx,
                                                                        Id16 message_id,
                                                                        std::string text) {
  auto body =
      [message_id, text = std::move(text)](
          MailState& state, store::Store&,
          const StoreJobEnv&) mutable -> std::expected<std::optional<std::string>, DeliveryError> {
    const proto::MailItem* item = mailbox_find(state.mailbox, message_id);
    if (item == nullptr) return std::nullopt;
    switch (item->origin) {
      case proto::MailOrigin::Sent:
        // Moving the captured text out is why the lambda is mutable, and it makes the body good
        // for one run only.
        return std::optional(std::move(text));
      case proto::MailOrigin::Received:
        return item->sender;
      case proto::MailOrigin::Draft:
      case proto::MailOrigin::Imported:
        break;
    }
    // Drafts and imported items end here with none, the same answer as for an unknown message.
    return std::nullopt;
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<StoreJobResult<std::vector<sync::SyncOpRef>>> missing_ops_job(
    StoreJobContext ctx, sync::VersionVector peer) {
  auto body = [peer = std::move(peer)](MailState& state, store::Store&, const StoreJobEnv&)
      -> std::expected<std::vector<sync::SyncOpRef>, DeliveryError> {
    // Without a loaded log the answer is an empty list, so callers cannot tell it from a peer that
    // lacks nothing.
    if (!state.sync) return std::vector<sync::SyncOpRef>{};
    return sync::sync_ops_missing(*state.sync, peer);
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<StoreJobResult<sync::VectorList>> clock_summary_job(StoreJobContext ctx) {
  auto body = [](MailState& state, store::Store&,
                 const StoreJobEnv&) -> std::expected<sync::VectorList, DeliveryError> {
    // Unlike missing_ops_job, an unloaded log is an error here; an empty summary would look like a
    // log that has seen nothing.
    if (!state.sync) {
      return std::unexpected(
          DeliveryError{delivery_error::SyncCodec{sync::SyncError::not_loaded()}});
    }
    return sync::sync_vector_list(state.sync->vector);
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<StoreJobResult<void>> merge_peer_clock_job(StoreJobContext ctx,
                                                         sync::VersionVector peer) {
  auto body = [peer = std::move(peer)](MailState& state, store::Store&,
                                       const StoreJobEnv&) -> std::expected<void, DeliveryError> {
    // Success is returned even when no log is loaded and nothing was merged. This body does not
    // flush the merged vector.
    if (state.sync) sync::sync_vector_merge(*state.sync, peer);
    return {};
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<StoreJobResult<std::set<std::string>>> pending_recipients_job(StoreJobContext ctx) {
  auto body = [](MailState& state, store::Store&,
                 const StoreJobEnv&) -> std::expected<std::set<std::string>, DeliveryError> {
    return pending_recipients(state.outbox);
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<StoreJobResult<bool>> recipient_pending_job(StoreJobContext ctx, Id16 message_id,
                                                          std::uint32_t index) {
  auto body = [message_id, index](MailState& state, store::Store&,
                                  const StoreJobEnv&) -> std::expected<bool, DeliveryError> {
    return outbox_recipient_pending(state.outbox, message_id, index);
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::mail
