/*
 * Plans and runs a fetch pass against one device, and keeps the autosync record and daily byte
 * budget that steer it. A pass reads the budget, has a store job choose the entries, charges their
 * bytes, and then exchanges the entries one after another. The record and the counters share one
 * mutex, which is held for short reads and writes and released before a coroutine suspends or a
 * connection lookup starts. The helpers ending in _locked expect the caller to hold that mutex.
 */
#include "vantrel/mail/delivery/fetch_pass.hpp"

#include <utility>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/proto/base/statement_time.hpp"

namespace vantrel::mail {
namespace {

FetchBudget budget_locked(const AutosyncState& s, std::uint64_t today) noexcept {
  if (!s.record.budget_limited) return {};
  // The counter still belongs to another day, so the full budget applies. It is not reset here;
  // charge_locked does that with the first bytes of the new day.
  if (s.budget_day != today) return {true, kDailyFetchBudget};
  const std::uint64_t used = s.fetched_today;
  // Usage can exceed the budget, and the unsigned subtraction would then wrap to a huge remainder,
  // so it is cut off at 0.
  return {true, used > kDailyFetchBudget ? 0 : kDailyFetchBudget - used};
}

// Charges whether or not the budget is limited, so bytes fetched earlier in the day count once a
// limit is switched on. With 300 already counted, a charge of 50 gives 350 on the same day and 50
// on a new one.
void charge_locked(AutosyncState& s, std::uint64_t today, std::uint64_t bytes) noexcept {
  if (bytes == 0) return;
  if (s.budget_day == today) {
    s.fetched_today = proto::saturating_add(s.fetched_today, bytes);
  } else {
    s.budget_day = today;
    s.fetched_today = bytes;
  }
}

}  // namespace

FetchBudget fetch_budget(DeliveryEngine& engine) {
  const std::uint64_t today = engine_now(engine) / kBudgetDaySecs;
  auto& s = *engine.autosync;
  std::lock_guard lock(s.mutex);
  return budget_locked(s, today);
}

void record_fetched_bytes(DeliveryEngine& engine, std::uint64_t bytes) {
  const std::uint64_t today = engine_now(engine) / kBudgetDaySecs;
  auto& s = *engine.autosync;
  std::lock_guard lock(s.mutex);
  charge_locked(s, today, bytes);
}

// Returns whether the hub's reachability changed, not whether the record did. hub_reachable takes
// the autosync mutex itself, so the inner block has to release it before the second call.
bool set_autosync_state(DeliveryEngine& engine, const AutosyncRecord& record) {
  const bool before = hub_reachable(engine);
  {
    auto& s = *engine.autosync;
    std::lock_guard lock(s.mutex);
    s.record = record;
  }
  return hub_reachable(engine) != before;
}

bool read_prefetch_allowed(DeliveryEngine& engine) {
  auto& s = *engine.autosync;
  std::lock_guard lock(s.mutex);
  return s.record.prefetch_allowed;
}

bool read_hub_flag(DeliveryEngine& engine) {
  auto& s = *engine.autosync;
  std::lock_guard lock(s.mutex);
  return s.record.hub_flag;
}

// Ignores hub_check, unlike hub_reachable, so a hub can be a fetch candidate even when its
// reachability is reported as false. If this device is the hub, the result is empty.
std::optional<proto::DeviceId> other_hub_device(DeliveryEngine& engine) {
  std::optional<proto::DeviceId> hub;
  {
    auto& s = *engine.autosync;
    std::lock_guard lock(s.mutex);
    hub = s.record.hub.device;
  }
  if (hub && *hub == engine.own_device) return std::nullopt;
  return hub;
}

bool hub_reachable(DeliveryEngine& engine) {
  std::optional<proto::DeviceId> hub;
  {
    auto& s = *engine.autosync;
    std::lock_guard lock(s.mutex);
    if (s.record.hub_check) hub = s.record.hub.device;
  }
  // The last-seen lookup takes the connection locks; the autosync lock is released first.
  if (!hub || *hub == engine.own_device) return false;
  return own_device_seen_within(engine, *hub, kHubSeenSecs);
}

// Reads the three values under one lock, so they come from the same record even if
// set_autosync_state runs at the same time.
HubSnapshot hub_snapshot(DeliveryEngine& engine) {
  auto& s = *engine.autosync;
  std::lock_guard lock(s.mutex);
  return {s.record.hub.device, s.record.hub.second, s.record.hub_flag};
}

rt::awaitable<std::expected<FetchPlan, DeliveryError>> plan_and_charge_fetch(
    EngineHandle engine, bool skip_attachments) {
  FetchPlanInput input;
  input.now = engine_now(*engine);
  // The day is fixed once from input.now and reused after the job, so a plan that runs past
  // midnight is charged to the day whose budget it read.
  const std::uint64_t today = input.now / kBudgetDaySecs;
  {
    auto& s = *engine->autosync;
    std::lock_guard lock(s.mutex);
    input.beyond_policy = s.record.prefetch_allowed;
    const FetchBudget budget = budget_locked(s, today);
    input.budget_applies = budget.limited;
    input.budget = budget.remaining;
  }
  input.no_attachments = skip_attachments;
  auto plan = co_await engine_job(
      engine, [input](MailState& state, store::Store& store, const StoreJobEnv&) {
        return plan_fetch_job(state, store, input);
      });
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  {
    // Charged to the day the plan was made for.
    auto& s = *engine->autosync;
    std::lock_guard lock(s.mutex);
    // The planned bytes are charged before fetch_pass asks for the first entry, so the charge does
    // not depend on how the exchanges turn out.
    charge_locked(s, today, plan->charged);
  }
  co_return std::move(*plan);
}

rt::awaitable<std::expected<OwnCopyTotals, DeliveryError>> fetch_pass(proto::DeviceId device,
                                                                      EngineHandle engine,
                                                                      bool skip_attachments) {
  auto plan = co_await plan_and_charge_fetch(engine, skip_attachments);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  OwnCopyTotals totals;
  for (const FetchPlanEntry& entry : plan->entries) {
    const FetchScope scope =
        entry.with_attachments ? FetchScope::with_attachments() : FetchScope::message();
    // An exchange error ends the pass and discards the totals so far, while an exchange that
    // merely did not complete is counted and the pass goes on.
    auto outcome = co_await fetch_and_sync(engine, device, entry.message_id, scope);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (!outcome->completed) {
      totals.items_incomplete = proto::saturating_add(totals.items_incomplete, 1);
      continue;
    }
    if (outcome->message_stored) {
      totals.messages_stored = proto::saturating_add(totals.messages_stored, 1);
    }
    totals.attachments_completed =
        proto::saturating_add(totals.attachments_completed, outcome->parts_stored);
    // An item can count on both sides: a stored message with two stored parts and one missing adds
    // 1 message, 2 attachments and 1 incomplete item.
    if (outcome->part_missing) {
      totals.items_incomplete = proto::saturating_add(totals.items_incomplete, 1);
    }
  }
  co_return totals;
}

}  // namespace vantrel::mail
