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

#include <cstddef>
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
#include "vantrel/runtime/oneshot.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/store/group_commit.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/sync/clock.hpp"

namespace vantrel::mail {

using MailStateLock = rt::Mutex<MailState>;

namespace detail {
class StoreJobQueue;
}  // namespace detail

// The queue of an engine's store jobs (one per engine, over its two locks): a job that finds
// another job's thread holding the locks for the queue hands its frame to that thread, which runs
// it next without letting the locks go (at most `kStoreJobRun` frames in one hold; then the lead
// passes to the next waiting thread). A job that finds nobody holding them takes the locks
// itself. Each frame's durable wait stays on its own thread, after the locks are released.
inline constexpr std::size_t kStoreJobRun = 8;
std::shared_ptr<detail::StoreJobQueue> make_store_job_queue(std::shared_ptr<MailStateLock> state,
                                                            std::shared_ptr<StoreLock> store);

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
  // The engine's job queue over the same two locks; without one, each frame takes the locks on
  // its own thread.
  std::shared_ptr<detail::StoreJobQueue> queue;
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

namespace detail {
// The body as the frame sees it: a call that stores the body's typed outcome where its caller
// reads it. The frame's own steps (locks, refresh, stamps, transaction, sync) are compiled once,
// in store_job.cpp; only the call of the body and its outcome are compiled per body.
struct StoreBodyRef {
  void* body;
  void (*call)(void* body, MailState& state, store::Store& store, const StoreJobEnv& env);
};
template <class Set>
StoreBodyRef store_body_ref(Set& set) {
  return {&set, [](void* b, MailState& state, store::Store& store, const StoreJobEnv& env) {
            (*static_cast<Set*>(b))(state, store, env);
          }};
}
// What the frame says of a body's outcome: the error that replaces it (a refresh, begin,
// commit or sync failure), and the changed flag.
struct StoreFrameOutcome {
  std::optional<DeliveryError> error;
  bool changed = false;
};
StoreFrameOutcome store_frame_locked(const StoreJobContext& ctx, StoreBodyRef body,
                                     MailState& state, store::Store& store);
StoreFrameOutcome store_frame_blocking(const StoreJobContext& ctx, StoreBodyRef body);
template <class T>
StoreJobResult<T> store_job_result(std::expected<T, DeliveryError>&& outcome,
                                   StoreFrameOutcome frame) {
  if (frame.error) outcome = std::unexpected(std::move(*frame.error));
  return {std::move(outcome), frame.changed};
}
// The body runs with its outcome TaskFailed until it answers: a body that throws leaves it so.
template <class F>
auto store_job_run(const StoreJobContext& ctx, F& body, auto&& frame) {
  std::expected<StoreJobValue<F>, DeliveryError> outcome{
      std::unexpected(DeliveryError::task_failed())};
  auto set = [&](MailState& state, store::Store& store, const StoreJobEnv& env) {
    outcome = body(state, store, env);
  };
  StoreFrameOutcome f = frame(ctx, store_body_ref(set));
  return store_job_result(std::move(outcome), std::move(f));
}
// A frame to run on the blocking pool: `run` answers its changed flag.
struct FrameJob {
  virtual ~FrameJob() = default;
  virtual bool run() = 0;
};
template <class Job, class R>
struct FrameJobOf final : FrameJob {
  FrameJobOf(Job&& j, std::shared_ptr<std::optional<R>> s)
      : job(std::move(j)), slot(std::move(s)) {}
  bool run() override { return slot->emplace(job()).changed; }
  Job job;
  std::shared_ptr<std::optional<R>> slot;
};
// Runs `job` on the blocking pool (it is destroyed on the thread that ran it) and signals the
// change when it answers true; false when it did not run to its end (the pool gone, or the
// frame threw).
rt::awaitable<bool> await_frame_on_pool(StoreJobContext ctx, std::unique_ptr<FrameJob> job);
template <class R>
rt::awaitable<R> await_frame_result(StoreJobContext ctx, std::shared_ptr<std::optional<R>> slot,
                                    std::unique_ptr<FrameJob> job) {
  // Named before the co_await: GCC 12 mishandles a call's by-value arguments that live across
  // the suspension of the co_await they are made in.
  auto frame = await_frame_on_pool(std::move(ctx), std::move(job));
  if (!co_await std::move(frame)) co_return R{std::unexpected(DeliveryError::task_failed()), false};
  co_return std::move(**slot);
}
}  // namespace detail

// The frame on the calling thread (a blocking-pool or plain thread). `body(MailState&, Store&,
// const StoreJobEnv&)` answers std::expected<T, DeliveryError>.
template <class F>
StoreJobResult<StoreJobValue<F>> run_store_job_locked(const StoreJobContext& ctx, F& body,
                                                      MailState& state, store::Store& store) {
  return detail::store_job_run(ctx, body, [&](const StoreJobContext& c, detail::StoreBodyRef b) {
    return detail::store_frame_locked(c, b, state, store);
  });
}

// The job's transactions commit without the log's sync while the locks are held; once both locks
// are released the job waits for a sync that covers the newest commit of the store (its own, or
// one whose rows it read), sharing that sync with the jobs that finished meanwhile. A failed sync
// turns the outcome into the store's Io error: nothing the job did may be acknowledged. A job that
// is not `durable` does not wait: its commits are carried by a later sync.
template <class F>
StoreJobResult<StoreJobValue<F>> run_store_job_blocking(const StoreJobContext& ctx, F& body) {
  return detail::store_job_run(ctx, body, [](const StoreJobContext& c, detail::StoreBodyRef b) {
    return detail::store_frame_blocking(c, b);
  });
}

// Awaits `job` (a frame answering a StoreJobResult) on the blocking pool and signals the change
// when its flag is set, whether the body succeeded or not. A frame that could not run to its end
// is TaskFailed.
template <class Job>
rt::awaitable<std::invoke_result_t<Job&>> await_store_frame(StoreJobContext ctx, Job job) {
  using R = std::invoke_result_t<Job&>;
  auto slot = std::make_shared<std::optional<R>>();
  std::unique_ptr<detail::FrameJob> run =
      std::make_unique<detail::FrameJobOf<Job, R>>(std::move(job), slot);
  return detail::await_frame_result<R>(std::move(ctx), std::move(slot), std::move(run));
}

// A frame handed to the blocking pool at once and answered later (`StartedStoreFrame::answer`):
// the caller goes on with other work on its own thread while a pool thread wakes and runs the
// frame. A frame that could not be handed over (no runtime, the pool gone) or did not run to its
// end answers TaskFailed; the change is signalled when the answer is taken with its flag set.
// Dropped unanswered, the frame still runs to its end and its answer is dropped.
template <class R>
class StartedStoreFrame {
 public:
  StartedStoreFrame(rt::OneshotReceiver<R> answer, std::function<void()> on_change)
      : answer_(std::move(answer)), on_change_(std::move(on_change)) {}

  rt::awaitable<R> answer() {
    auto got = co_await answer_.recv();
    if (!got) co_return R{std::unexpected(DeliveryError::task_failed()), false};
    if (got->changed && on_change_) on_change_();
    co_return std::move(*got);
  }

 private:
  rt::OneshotReceiver<R> answer_;
  std::function<void()> on_change_;
};

template <class Job>
StartedStoreFrame<std::invoke_result_t<Job&>> start_store_frame(const StoreJobContext& ctx,
                                                                Job job) {
  using R = std::invoke_result_t<Job&>;
  auto [sender, receiver] = rt::oneshot<R>();
  if (const auto runtime = rt::Handle::current()) {
    (void)runtime->spawn_blocking_detached(
        [job = std::move(job), sender = std::move(sender)]() mutable {
          try {
            (void)sender.send(job());
          } catch (...) {
            // The sender goes with the closure unsent: the answer is TaskFailed.
          }
        });
  }
  return StartedStoreFrame<R>(std::move(receiver), ctx.on_change);
}

// Awaits the frame on the blocking pool.
template <class F>
rt::awaitable<StoreJobResult<StoreJobValue<F>>> run_store_job(StoreJobContext ctx, F body) {
  auto job = [ctx, body = std::move(body)]() mutable { return run_store_job_blocking(ctx, body); };
  return await_store_frame(std::move(ctx), std::move(job));
}

}  // namespace vantrel::mail
