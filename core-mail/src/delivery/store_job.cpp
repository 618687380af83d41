#include "vantrel/mail/delivery/store_job.hpp"

#include "vantrel/mail/sync/sync_context.hpp"

namespace vantrel::mail {

std::optional<sync::OpStamp> own_sync_stamp(const sync::SyncState& state,
                                            const proto::DeviceId& own) noexcept {
  auto it = state.vector.find(own);
  if (it == state.vector.end()) return std::nullopt;
  return sync::OpStamp{it->second.time, it->second.counter, own};
}

bool sync_stamp_advanced(const std::optional<sync::OpStamp>& before,
                         const std::optional<sync::OpStamp>& after) noexcept {
  if (!after) return false;
  return !before || *after > *before;
}

namespace detail {

MailResult<void> refresh_if_stale(MailState& state, store::Store& store,
                                  const proto::DeviceId& own) {
  if (!state.stale) return {};
  const std::optional<proto::DeviceId> replica =
      state.sync ? std::optional<proto::DeviceId>(own) : std::nullopt;
  auto fresh = open_mail_state(store, replica, state.recorder);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  const bool journal_on = state.mailbox.journal.on;
  std::shared_ptr<SyncContext> context = std::move(state.sync_context);
  state = std::move(*fresh);
  state.mailbox.journal.on = journal_on;
  state.sync_context = std::move(context);
  // The journal of the dropped state is gone: the next recording compares everything.
  if (state.sync_context) state.sync_context->full_resync = true;
  return {};
}

bool record_and_compare(MailState& state, store::Store& store, const StoreJobEnv& env,
                        const std::optional<sync::OpStamp>& before) {
  if (!state.sync) return false;
  if (state.recorder && !state.stale) {
    try {
      // A failure of the recorder changes neither the outcome nor the flag.
      (void)state.recorder(*state.sync, store, state.mailbox, state.outbox, env.now);
    } catch (...) {
      state.stale = true;
    }
  }
  return sync_stamp_advanced(before, own_sync_stamp(*state.sync, env.own_device));
}

}  // namespace detail

}  // namespace vantrel::mail
