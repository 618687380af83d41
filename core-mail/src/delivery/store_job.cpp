#include "vantrel/mail/delivery/store_job.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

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

namespace {

// One frame as the queue's lead runs it, and what it leaves for its own thread.
struct QueuedFrame {
  const StoreJobContext* ctx = nullptr;
  StoreBodyRef body{};
  StoreFrameOutcome outcome;
  std::shared_ptr<store::GroupCommit> group;
  std::uint64_t mark = 0;
  std::exception_ptr thrown;
  // Set under the queue's mutex: the frame ran, or its thread is to lead the next hold.
  bool done = false;
  bool lead = false;
  std::condition_variable wake;
};

// The frame's steps under both locks: the deferred-sync scope, the body, the scope's mark.
void run_locked(QueuedFrame& f, MailState& state, store::Store& store) {
  try {
    const store::DeferredSync deferred(
        store, f.ctx->durable ? store::DeferredKind::wait : store::DeferredKind::carried);
    f.outcome = store_frame_locked(*f.ctx, f.body, state, store);
    f.group = deferred.group();
    f.mark = deferred.mark();
  } catch (...) {
    f.thrown = std::current_exception();
  }
}

}  // namespace

class StoreJobQueue {
 public:
  StoreJobQueue(std::shared_ptr<MailStateLock> state, std::shared_ptr<StoreLock> store)
      : state_(std::move(state)), store_(std::move(store)) {}

  bool serves(const StoreJobContext& ctx) const noexcept {
    return ctx.mail_state == state_ && ctx.store == store_;
  }

  // Runs `f` under the two locks: handed to the thread that holds them for the queue, or on this
  // thread, which then also runs the frames handed to it meanwhile.
  void run(QueuedFrame& f) {
    {
      std::unique_lock lock(mutex_);
      if (leading_) {
        waiting_.push_back(&f);
        f.wake.wait(lock, [&f] { return f.done || f.lead; });
        if (f.done) return;
      } else {
        leading_ = true;
      }
    }
    lead(f);
  }

 private:
  void lead(QueuedFrame& first) {
    try {
      auto state = state_->lock_blocking();
      auto store = store_->lock_blocking();
      run_locked(first, *state, *store);
      std::size_t ran = 1;
      for (;;) {
        QueuedFrame* next = nullptr;
        {
          const std::lock_guard lock(mutex_);
          if (waiting_.empty()) {
            leading_ = false;
            return;
          }
          next = waiting_.front();
          waiting_.pop_front();
          if (ran >= kStoreJobRun) {
            // The next thread takes the locks once these guards let them go.
            next->lead = true;
            next->wake.notify_one();
            return;
          }
        }
        run_locked(*next, *state, *store);
        ++ran;
        // Notified under the mutex: the frame lives on its thread's stack, which may go as soon
        // as the flag is seen.
        const std::lock_guard lock(mutex_);
        next->done = true;
        next->wake.notify_one();
      }
    } catch (...) {
      // The locks could not be taken: the next waiting thread tries on its own.
      const std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        leading_ = false;
      } else {
        waiting_.front()->lead = true;
        waiting_.front()->wake.notify_one();
        waiting_.pop_front();
      }
      throw;
    }
  }

  const std::shared_ptr<MailStateLock> state_;
  const std::shared_ptr<StoreLock> store_;
  std::mutex mutex_;
  std::deque<QueuedFrame*> waiting_;
  bool leading_ = false;
};

StoreFrameOutcome store_frame_blocking(const StoreJobContext& ctx, StoreBodyRef body) {
  QueuedFrame f;
  f.ctx = &ctx;
  f.body = body;
  if (ctx.queue && ctx.queue->serves(ctx)) {
    ctx.queue->run(f);
  } else {
    auto state = ctx.mail_state->lock_blocking();
    auto store = ctx.store->lock_blocking();
    run_locked(f, *state, *store);
  }
  if (f.thrown) std::rethrow_exception(f.thrown);
  if (!ctx.durable) return std::move(f.outcome);
  if (auto synced = store::wait_durable(f.group, f.mark); !synced) {
    f.outcome.error = DeliveryError::mail(MailStoreError(std::move(synced.error())));
  }
  return std::move(f.outcome);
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

std::shared_ptr<detail::StoreJobQueue> make_store_job_queue(std::shared_ptr<MailStateLock> state,
                                                            std::shared_ptr<StoreLock> store) {
  return std::make_shared<detail::StoreJobQueue>(std::move(state), std::move(store));
}

}  // namespace vantrel::mail
