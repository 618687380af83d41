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

StoreFrameOutcome store_frame_locked(const StoreJobContext& ctx, StoreBodyRef body,
                                     MailState& state, store::Store& store) {
  const StoreJobEnv env{ctx.own_device, ctx.clock ? ctx.clock->now_unix_secs() : 0};
  if (auto r = refresh_if_stale(state, store, env.own_device); !r) {
    return {DeliveryError::mail(std::move(r.error())), false};
  }
  const std::optional<sync::OpStamp> before =
      state.sync ? own_sync_stamp(*state.sync, env.own_device) : std::nullopt;
  StoreFrameOutcome result;
  std::optional<store::JoinedTransaction> joined;
  if (ctx.one_transaction) {
    joined.emplace(store);
    if (auto b = joined->begin(); !b) return {DeliveryError::storage(std::move(b.error())), false};
  }
  bool threw = false;
  try {
    body.call(body.body, state, store, env);
  } catch (...) {
    // Whatever the body changed in memory may not match the store.
    state.stale = true;
    threw = true;
  }
  result.changed = record_and_compare(state, store, env, before);
  if (joined) {
    if (threw) {
      joined->abort();
    } else if (auto c = joined->commit(); !c) {
      // Memory took every step; the store took none of them.
      state.stale = true;
      result.error = DeliveryError::storage(std::move(c.error()));
    }
  }
  return result;
}

StoreFrameOutcome store_frame_blocking(const StoreJobContext& ctx, StoreBodyRef body) {
  std::shared_ptr<store::GroupCommit> group;
  std::uint64_t mark = 0;
  auto result = [&] {
    auto state = ctx.mail_state->lock_blocking();
    auto store = ctx.store->lock_blocking();
    const store::DeferredSync deferred(
        *store, ctx.durable ? store::DeferredKind::wait : store::DeferredKind::carried);
    auto r = store_frame_locked(ctx, body, *state, *store);
    group = deferred.group();
    mark = deferred.mark();
    return r;
  }();
  if (!ctx.durable) return result;
  if (auto synced = store::wait_durable(group, mark); !synced) {
    result.error = DeliveryError::mail(MailStoreError(std::move(synced.error())));
  }
  return result;
}

rt::awaitable<bool> await_frame_on_pool(StoreJobContext ctx, std::unique_ptr<FrameJob> job) {
  bool ran = false;
  bool changed = false;
  try {
    auto frame = [job = std::move(job)] { return job->run(); };
    auto run = rt::spawn_blocking(std::move(frame));
    changed = co_await std::move(run);
    ran = true;
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    // The frame itself failed (the pool was gone): the job did not run to its end.
  }
  if (changed && ctx.on_change) ctx.on_change();
  co_return ran;
}

}  // namespace detail

}  // namespace vantrel::mail
