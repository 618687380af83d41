#pragma once
// Store jobs run through the engine: the job frame of `store_job.hpp` with the engine's handles,
// its own device id and clock, and a change listener that signals the change watcher and then
// broadcasts `Changed`; the removal step that ends every mailbox change (`engine_apply`); and
// the one test of whether a peer has outbound mail waiting.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/store_job.hpp"

namespace vantrel::mail {

// The context of a store job of this engine. Its listener keeps the engine alive while the job
// runs.
StoreJobContext engine_job_context(const EngineHandle& engine);

namespace detail {
// The outcome of a store job: one coroutine per value type, whatever the body.
template <class T>
rt::awaitable<std::expected<T, DeliveryError>> job_outcome(rt::awaitable<StoreJobResult<T>> job) {
  auto r = co_await std::move(job);
  co_return std::move(r.outcome);
}
}  // namespace detail

// Runs `body` as a store job of the engine: its outcome, after the change signal and `Changed`
// when the job changed the sync log (also when it failed); TaskFailed when it did not run to
// its end.
template <class F>
rt::awaitable<std::expected<StoreJobValue<F>, DeliveryError>> engine_job(EngineHandle engine,
                                                                         F body) {
  return detail::job_outcome(run_store_job(engine_job_context(engine), std::move(body)));
}

// How a job commits (store_job.hpp): all its writes as one transaction, and whether it waits for
// them to be durable before it answers.
struct JobCommit {
  bool one_transaction = false;
  bool durable = true;
};
template <class F>
rt::awaitable<std::expected<StoreJobValue<F>, DeliveryError>> engine_job(EngineHandle engine,
                                                                         F body, JobCommit how) {
  auto ctx = engine_job_context(engine);
  ctx.one_transaction = how.one_transaction;
  ctx.durable = how.durable;
  return detail::job_outcome(run_store_job(std::move(ctx), std::move(body)));
}

// Removal kinds carried by `Deleted`.
inline constexpr std::uint8_t kRemovedByChange = 0;
inline constexpr std::uint8_t kRemovedBySweep = 1;
inline constexpr std::uint8_t kRemovedExpired = 2;
inline constexpr std::uint8_t kRemovedOnOwnDevice = 4;

// The store-job body that takes the ids out of the in-memory outbox (absent ids are skipped).
struct ForgetOutboxEntries {
  std::vector<ItemId> ids;
  std::expected<void, DeliveryError> operator()(MailState& state, store::Store&,
                                                const StoreJobEnv&) const;
};
inline ForgetOutboxEntries forget_outbox_entries_job(std::span<const ItemId> ids) {
  return ForgetOutboxEntries{{ids.begin(), ids.end()}};
}

// Ends a mailbox change that removed `ids`: nothing for an empty list; otherwise the outbox
// step (its failure is returned at once), then, with a search index, one blocking task that
// deletes each id's document (stopping at the first failure) and writes the index, then one
// `Deleted` {kind, id} per id in list order and `signal_change`. A failed index step still
// broadcasts and signals, since the removal is committed, and then returns SearchIndexError
// (TaskFailed when the task did not finish).
rt::awaitable<std::expected<void, DeliveryError>> engine_apply(EngineHandle engine,
                                                               std::vector<ItemId> ids,
                                                               std::uint8_t kind);

// Outbound mail waits for a recipient of an outbox entry that still holds its content key while
// the recipient is waiting or being delivered. `f` is called with each such
// recipient's address once, in address order, until it answers true; the answer is whether it
// did.
bool find_outbox_work_address(const MailState& state,
                              const std::function<bool(std::string_view)>& f);
// Whether outbound mail waits for `address` (compared byte for byte).
bool peer_has_outbox_work(const MailState& state, std::string_view address);

}  // namespace vantrel::mail
