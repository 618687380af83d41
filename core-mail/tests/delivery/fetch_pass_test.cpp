// The fetch pass on a manual clock: the engine's autosync record, the daily budget charged whole
// before fetching and renewed at UTC midnight, and the hub accessors over the own-device maps.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "support/manual_engine.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;

class FetchPassTest : public testing::ManualEngineTest {
 protected:
  std::uint64_t unix_now() const { return time_->now_unix_millis() / 1000; }

  // A received message known to the mailbox whose content was never stored here, with
  // attachments of `size` bytes in all.
  void add_missing(std::uint8_t id, std::uint64_t size) {
    proto::MailItem item = testing::mail_item(id_of(id), unix_now() - 200 * kBudgetDaySecs);
    item.origin = proto::MailOrigin::Received;
    item.folder = proto::initial_folder(item.origin);
    item.has_attachments = size > 0;
    item.size = size;
    write_mail_item(item);
  }

  void build(proto::AttachmentPolicy policy = proto::AttachmentPolicy::OnDemand) {
    build_engine({}, {});
    auto set = run(engine_job(engine_, [policy](MailState& s, store::Store&, const StoreJobEnv&) {
      s.mailbox.privacy.attachments = policy;
      return std::expected<void, DeliveryError>{};
    }));
    ASSERT_TRUE(set.has_value());
  }

  void set_flags(bool prefetch, bool limited) {
    AutosyncRecord r;
    r.prefetch_allowed = prefetch;
    r.budget_limited = limited;
    set_autosync_state(*engine_, r);
  }

  std::vector<FetchPlanEntry> plan(bool skip_attachments, std::uint64_t* charged = nullptr) {
    auto p = run(plan_and_charge_fetch(engine_, skip_attachments));
    if (!p) {
      ADD_FAILURE() << delivery_error_name(p.error());
      return {};
    }
    if (charged) *charged = p->charged;
    return p->entries;
  }

  // Moves the clock to the start of the next UTC day.
  void next_midnight() {
    const std::uint64_t now_ms = time_->now_unix_millis();
    const std::uint64_t day_ms = kBudgetDaySecs * 1000;
    time_->advance(std::chrono::milliseconds(day_ms - now_ms % day_ms));
    ASSERT_EQ(unix_now() % kBudgetDaySecs, 0U);
  }

  void seen_ago(const proto::DeviceId& device, std::uint64_t secs) {
    auto& s = connection_state(*engine_);
    std::lock_guard lock(s.own_last_seen_mutex);
    s.own_last_seen[device] = unix_now() - secs;
  }
};

constexpr std::uint64_t kUsed = 150'000'000;

TEST_F(FetchPassTest, TheBudgetIsChargedForWhatThePlanTakesAndRenewsAtMidnight) {
  add_missing(0x01, 60'000'000);
  add_missing(0x02, 50'000'000);
  add_missing(0x03, 1);
  build();
  set_flags(true, true);
  record_fetched_bytes(*engine_, kUsed);
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, kDailyFetchBudget - kUsed}));

  // 60,000,000 does not fit the 50,000,000 left, the next 50,000,000 does and uses it up, and
  // then a single byte no longer fits. Every message is still fetched, without what was refused.
  std::uint64_t charged = 0;
  EXPECT_EQ(plan(false, &charged),
            (std::vector<FetchPlanEntry>{
                {id_of(0x01), false}, {id_of(0x02), true}, {id_of(0x03), false}}));
  EXPECT_EQ(charged, 50'000'000U);
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, 0}));

  // A second pass that day sees what is left: nothing.
  EXPECT_EQ(plan(false, &charged),
            (std::vector<FetchPlanEntry>{
                {id_of(0x01), false}, {id_of(0x02), false}, {id_of(0x03), false}}));
  EXPECT_EQ(charged, 0U);

  // The next day starts with the whole budget; its first charge replaces the old count.
  next_midnight();
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, kDailyFetchBudget}));
  EXPECT_EQ(
      plan(false, &charged),
      (std::vector<FetchPlanEntry>{{id_of(0x01), true}, {id_of(0x02), true}, {id_of(0x03), true}}));
  EXPECT_EQ(charged, 110'000'001U);
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, kDailyFetchBudget - 110'000'001}));
}

TEST_F(FetchPassTest, WhatThePlanIsGivenByTheFlags) {
  add_missing(0x01, 300'000'000);
  add_missing(0x02, 0);
  build();
  std::uint64_t charged = 1;
  const std::vector<FetchPlanEntry> bare{{id_of(0x01), false}, {id_of(0x02), false}};
  const std::vector<FetchPlanEntry> with{{id_of(0x01), true}, {id_of(0x02), false}};
  struct Case {
    bool prefetch, limited, skip;
    std::vector<FetchPlanEntry> want;
  };
  const Case cases[] = {
      {false, false, false, bare},  // on demand without prefetching: the messages only
      {true, false, false, with},   // an unlimited budget takes any size, charging nothing
      {true, false, true, bare},    // skipping attachments
      {true, true, false, bare},    // 300,000,000 never fits the daily budget
  };
  for (const Case& c : cases) {
    set_flags(c.prefetch, c.limited);
    EXPECT_EQ(read_prefetch_allowed(*engine_), c.prefetch);
    EXPECT_EQ(plan(c.skip, &charged), c.want) << c.prefetch << c.limited << c.skip;
    EXPECT_EQ(charged, 0U);
  }
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, kDailyFetchBudget}));
  // "all" wants every attachment without charge, whatever the budget.
  auto all = run(engine_job(engine_, [](MailState& s, store::Store&, const StoreJobEnv&) {
    s.mailbox.privacy.attachments = proto::AttachmentPolicy::All;
    return std::expected<void, DeliveryError>{};
  }));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(plan(false, &charged), with);
  EXPECT_EQ(charged, 0U);
}

TEST_F(FetchPassTest, TheDailyCounter) {
  build();
  // Unlimited: no limit, whatever was charged.
  record_fetched_bytes(*engine_, 5);
  EXPECT_FALSE(fetch_budget(*engine_).limited);
  set_flags(false, true);
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, kDailyFetchBudget - 5}));
  // 0 bytes change nothing, not even the day.
  next_midnight();
  record_fetched_bytes(*engine_, 0);
  EXPECT_EQ(engine_->autosync->budget_day, (unix_now() - 1) / kBudgetDaySecs);
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, kDailyFetchBudget}));
  // The first charge of the day replaces yesterday's count; later ones add, saturating; more
  // than the budget leaves nothing.
  record_fetched_bytes(*engine_, 7);
  EXPECT_EQ(engine_->autosync->fetched_today, 7U);
  EXPECT_EQ(engine_->autosync->budget_day, unix_now() / kBudgetDaySecs);
  record_fetched_bytes(*engine_, kDailyFetchBudget);
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, 0}));
  record_fetched_bytes(*engine_, UINT64_MAX);
  EXPECT_EQ(engine_->autosync->fetched_today, UINT64_MAX);
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, 0}));
}

TEST_F(FetchPassTest, TheHubRecord) {
  build();
  const proto::DeviceId hub = id_of(0x0C);
  EXPECT_EQ(other_hub_device(*engine_), std::nullopt);
  AutosyncRecord r;
  r.hub.device = hub;
  r.hub.second = id_of(0x0D);
  r.hub_flag = true;
  r.hub_value = 9;
  // Set but unchecked, or checked but never seen: not reachable, so no change to report.
  EXPECT_FALSE(set_autosync_state(*engine_, r));
  EXPECT_EQ(other_hub_device(*engine_), hub);
  EXPECT_TRUE(read_hub_flag(*engine_));
  EXPECT_EQ(hub_snapshot(*engine_), (HubSnapshot{hub, id_of(0x0D), true}));
  seen_ago(hub, 120);
  EXPECT_FALSE(hub_reachable(*engine_));
  r.hub_check = true;
  EXPECT_TRUE(set_autosync_state(*engine_, r));  // seen 120 s ago: reachable now
  EXPECT_TRUE(hub_reachable(*engine_));
  EXPECT_FALSE(set_autosync_state(*engine_, r));  // the same record again
  seen_ago(hub, 121);
  EXPECT_FALSE(hub_reachable(*engine_));
  seen_ago(hub, 0);
  // This device as the hub is never "another" hub, however recently seen.
  r.hub.device = engine_->own_device;
  EXPECT_TRUE(set_autosync_state(*engine_, r));
  seen_ago(engine_->own_device, 0);
  EXPECT_FALSE(hub_reachable(*engine_));
  EXPECT_EQ(other_hub_device(*engine_), std::nullopt);
  EXPECT_EQ(hub_snapshot(*engine_).device, engine_->own_device);
}

}  // namespace
}  // namespace vantrel::mail
