#pragma once
// The frame every engine-side mail-store operation runs in. On a blocking-pool thread:
//   1. take the mail-state lock, then the store lock; a state left stale by a job that stopped
//      in the middle of its body is first rebuilt from the store;
//   2. when a sync state is present, read the own device's stamp;
//   3. run the body; its outcome is the job's outcome, and a body that throws ends with
//      TaskFailed and leaves the state to be rebuilt before the next job;
//   4. when a sync state and a recorder are present, record the sync changes (a failure is
//      dropped: it changes neither the outcome nor the flag);
//   5. changed: the own stamp is present now and was absent before, or is greater;
//   6. release the store lock, then the mail-state lock.
// A job run as one transaction (`one_transaction`) runs steps 3 and 4 inside one
// store::JoinedTransaction: its write transactions are steps of one commit, made after step 4
// (also after a body that failed: its failed step was undone alone, the others stand, as when
// each committed on its own). A failed commit turns the outcome into the store's error and
// leaves the state to be rebuilt; a body that throws rolls every step back.
// `run_store_job` awaits the frame on the blocking pool (`await_store_frame`) and signals the
// change when the flag is set, whether the body succeeded or not.

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/store_lock.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/store/group_commit.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/sync/clock.hpp"

namespace vantrel::mail {

using MailStateLock = rt::Mutex<MailState>;

struct StoreJobContext {
  std::shared_ptr<MailStateLock> mail_state;
  std::shared_ptr<StoreLock> store;
  proto::DeviceId own_device{};
  std::shared_ptr<const proto::Clock> clock;  // the engine time, whole seconds
  std::function<void()> on_change;            // the engine's change signal; may be empty
  // The job's write transactions as one (above).
  bool one_transaction = false;
  // False for a job whose rows nothing is acknowledged on (the sender's progress percent, its
  // filing of a peer's receipt): its commits are carried (store::DeferredKind::carried), made
  // durable by the next sync of any job instead of waiting for one of their own.
  bool durable = true;
};

// What a body is given besides the two guarded values.
struct StoreJobEnv {
  proto::DeviceId own_device{};
  std::uint64_t now = 0;
};

template <class T>
struct StoreJobResult {
  std::expected<T, DeliveryError> outcome;
  bool changed = false;
};

// The own device's newest stamp in the sync state's clock map, if any.
std::optional<sync::OpStamp> own_sync_stamp(const sync::SyncState& state,
                                            const proto::DeviceId& own) noexcept;
// The changed flag: a stamp now, and none before or a smaller one before.
bool sync_stamp_advanced(const std::optional<sync::OpStamp>& before,
                         const std::optional<sync::OpStamp>& after) noexcept;

namespace detail {
// Rebuilds a stale state from the store, keeping its recorder and whether it syncs.
MailResult<void> refresh_if_stale(MailState& state, store::Store& store,
                                  const proto::DeviceId& own);
// Steps 4 and 5 for the state as the body left it.
bool record_and_compare(MailState& state, store::Store& store, const StoreJobEnv& env,
                        const std::optional<sync::OpStamp>& before);
}  // namespace detail

template <class F>
using StoreJobValue =
    typename std::invoke_result_t<F&, MailState&, store::Store&, const StoreJobEnv&>::value_type;

// The frame on the calling thread (a blocking-pool or plain thread). `body(MailState&, Store&,
// const StoreJobEnv&)` answers std::expected<T, DeliveryError>.
template <class F>
StoreJobResult<StoreJobValue<F>> run_store_job_locked(const StoreJobContext& ctx, F& body,
                                                      MailState& state, store::Store& store) {
  using T = StoreJobValue<F>;
  const StoreJobEnv env{ctx.own_device, ctx.clock ? ctx.clock->now_unix_secs() : 0};
  if (auto r = detail::refresh_if_stale(state, store, env.own_device); !r) {
    return {std::unexpected(DeliveryError::mail(std::move(r.error()))), false};
  }
  const std::optional<sync::OpStamp> before =
      state.sync ? own_sync_stamp(*state.sync, env.own_device) : std::nullopt;
  StoreJobResult<T> result{std::unexpected(DeliveryError::task_failed()), false};
  std::optional<store::JoinedTransaction> joined;
  if (ctx.one_transaction) {
    joined.emplace(store);
    if (auto b = joined->begin(); !b) {
      return {std::unexpected(DeliveryError::storage(std::move(b.error()))), false};
    }
  }
  bool threw = false;
  try {
    result.outcome = body(state, store, env);
  } catch (...) {
    // Whatever the body changed in memory may not match the store.
    state.stale = true;
    threw = true;
  }
  result.changed = detail::record_and_compare(state, store, env, before);
  if (joined) {
    if (threw) {
      joined->abort();
    } else if (auto c = joined->commit(); !c) {
      // Memory took every step; the store took none of them.
      state.stale = true;
      result.outcome = std::unexpected(DeliveryError::storage(std::move(c.error())));
    }
  }
  return result;
}

// The job's transactions commit without the log's sync while the locks are held; once both locks
// are released the job waits for a sync that covers the newest commit of the store (its own, or
// one whose rows it read), sharing that sync with the jobs that finished meanwhile. A failed sync
// turns the outcome into the store's Io error: nothing the job did may be acknowledged. A job that
// is not `durable` does not wait: its commits are carried by a later sync.
template <class F>
StoreJobResult<StoreJobValue<F>> run_store_job_blocking(const StoreJobContext& ctx, F& body) {
  std::shared_ptr<store::GroupCommit> group;
  std::uint64_t mark = 0;
  auto result = [&] {
    auto state = ctx.mail_state->lock_blocking();
    auto store = ctx.store->lock_blocking();
    const store::DeferredSync deferred(
        *store, ctx.durable ? store::DeferredKind::wait : store::DeferredKind::carried);
    auto r = run_store_job_locked(ctx, body, *state, *store);
    group = deferred.group();
    mark = deferred.mark();
    return r;
  }();
  if (!ctx.durable) return result;
  if (auto synced = store::wait_durable(group, mark); !synced) {
    result.outcome =
        std::unexpected(DeliveryError::mail(MailStoreError(std::move(synced.error()))));
  }
  return result;
}

// Awaits `job` (a frame answering a StoreJobResult) on the blocking pool and signals the change
// when its flag is set, whether the body succeeded or not. A frame that could not run to its end
// is TaskFailed.
template <class Job>
rt::awaitable<std::invoke_result_t<Job&>> await_store_frame(StoreJobContext ctx, Job job) {
  std::invoke_result_t<Job&> result{std::unexpected(DeliveryError::task_failed()), false};
  try {
    result = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    // The frame itself failed (the pool was gone): the job did not run to its end.
  }
  if (result.changed && ctx.on_change) ctx.on_change();
  co_return result;
}

// Awaits the frame on the blocking pool.
template <class F>
rt::awaitable<StoreJobResult<StoreJobValue<F>>> run_store_job(StoreJobContext ctx, F body) {
  auto job = [ctx, body = std::move(body)]() mutable { return run_store_job_blocking(ctx, body); };
  co_return co_await await_store_frame(std::move(ctx), std::move(job));
}

}  // namespace vantrel::mail
