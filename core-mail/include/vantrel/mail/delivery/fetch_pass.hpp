#pragma once
// Keeping this device's mail complete from the account's other devices: the engine's autosync
// record (the daily budget for prefetching attachments, the autosync hub and its flags) and the
// fetch pass, which plans what to fetch in one store job, charges the budget for it whole and
// then fetches the planned items one after the other from one own device.
//
// The budget is 200,000,000 bytes a UTC day (Unix seconds / 86,400; no rolling window). It is
// charged before any byte is fetched and never refunded: a pass that fails or ends incomplete
// keeps its charge, so a device that keeps failing cannot pull more than the budget a day.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/store/content_records.hpp"

namespace vantrel::mail {

inline constexpr std::uint64_t kDailyFetchBudget = 200'000'000;
inline constexpr std::uint64_t kBudgetDaySecs = 86'400;
// The hub is left the other devices while it was seen within this many seconds.
inline constexpr std::uint64_t kHubSeenSecs = 120;

// The autosync hub as the autosync step reports it: the hub device (another own device, or this
// one) and a second device value it reports alongside.
struct AutosyncHub {
  std::optional<proto::DeviceId> device;
  std::optional<Id16> second;
  friend bool operator==(const AutosyncHub&, const AutosyncHub&) = default;
};

// What the autosync step hands the engine each round.
struct AutosyncRecord {
  AutosyncHub hub;
  std::uint32_t hub_value = 0;
  bool hub_flag = false;          // every fan-out claim of another device may be taken over
  bool prefetch_allowed = false;  // attachments beyond the keep setting may be fetched
  bool budget_limited = false;    // that prefetching is held to the daily budget
  bool hub_check = false;         // the other devices are left to a reachable hub
  friend bool operator==(const AutosyncRecord&, const AutosyncRecord&) = default;
};

// One per engine (`DeliveryEngine::autosync`). Every accessor below takes the lock for its few
// reads or writes only, never across a wait.
struct AutosyncState {
  std::mutex mutex;
  std::uint64_t budget_day = 0;     // the day `fetched_today` belongs to
  std::uint64_t fetched_today = 0;  // bytes charged on that day
  AutosyncRecord record;
};

struct FetchBudget {
  bool limited = false;
  std::uint64_t remaining = 0;  // meaningless unless limited
  friend bool operator==(const FetchBudget&, const FetchBudget&) = default;
};

// Unlimited while `budget_limited` is clear; otherwise what is left of today's budget (all of it
// when the counter belongs to another day). Changes nothing.
FetchBudget fetch_budget(DeliveryEngine& engine);
// Charges `bytes` to today (saturating); the first charge of a new day replaces the old count.
// Nothing happens for 0 bytes.
void record_fetched_bytes(DeliveryEngine& engine, std::uint64_t bytes);
// Stores the autosync step's record; answers whether `hub_reachable` changed with it.
bool set_autosync_state(DeliveryEngine& engine, const AutosyncRecord& record);
bool read_prefetch_allowed(DeliveryEngine& engine);
bool read_hub_flag(DeliveryEngine& engine);

// The hub device when one is set and it is not this device.
std::optional<proto::DeviceId> other_hub_device(DeliveryEngine& engine);
// With the hub check on: the other hub device was seen within the last 120 s (connected now, or
// its last-seen time), so the other devices are left to it.
bool hub_reachable(DeliveryEngine& engine);
// The hub record's device, its second value and the hub flag, copied under the lock.
struct HubSnapshot {
  std::optional<proto::DeviceId> device;
  std::optional<Id16> second;
  bool hub_flag = false;
  friend bool operator==(const HubSnapshot&, const HubSnapshot&) = default;
};
HubSnapshot hub_snapshot(DeliveryEngine& engine);

// What one pass achieved, each counter saturating.
struct OwnCopyTotals {
  std::uint64_t messages_stored = 0;        // messages newly stored
  std::uint64_t attachments_completed = 0;  // attachments complete at the end of their fetch
  std::uint64_t items_incomplete = 0;       // not held by the device, or an attachment left short
  friend bool operator==(const OwnCopyTotals&, const OwnCopyTotals&) = default;
};

// The planning half of a pass: the plan store job over the budget and the prefetch flag (no
// attachments at all with `skip_attachments`), then today's budget charged with what the plan
// charged.
rt::awaitable<std::expected<FetchPlan, DeliveryError>> plan_and_charge_fetch(EngineHandle engine,
                                                                             bool skip_attachments);

// One pass against the own device `device`: planned and charged as above, then each planned
// item fetched in plan order (its attachments with it when the plan says so). The first error
// ends the pass with it; what was fetched before stays stored and the charge stays.
rt::awaitable<std::expected<OwnCopyTotals, DeliveryError>> fetch_pass(proto::DeviceId device,
                                                                      EngineHandle engine,
                                                                      bool skip_attachments);

}  // namespace vantrel::mail
