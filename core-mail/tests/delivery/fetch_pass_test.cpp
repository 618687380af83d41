// The fetch pass on a manual clock: the engine's autosync record, the daily budget charged whole
// before fetching and renewed at UTC midnight, and the hub accessors over the own-device maps.
// Then the pass and the own-device catch-up against a real other device over the in-memory seam:
// its own-device exchange serves the messages and runs the sync.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/manual_engine.hpp"
#include "support/peer_accounts.hpp"
#include "support/sealed_attachment.hpp"
#include "vantrel/mail/delivery/catch_up.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/testing/delivery_world.hpp"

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

  void build() {
    build_engine({}, {});
    set_policy(proto::AttachmentPolicy::OnDemand);
  }
  // The account's attachment keep setting, in the mailbox the engine holds.
  void set_policy(proto::AttachmentPolicy policy) {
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
  set_policy(proto::AttachmentPolicy::All);
  EXPECT_EQ(plan(false, &charged), with);
  EXPECT_EQ(charged, 0U);
}

TEST_F(FetchPassTest, APassOverNothingOrAFailingDevice) {
  build();
  set_flags(true, true);
  // Nothing to fetch: nothing asked, nothing charged.
  auto empty = run(fetch_pass(id_of(0xA1), engine_, false));
  ASSERT_TRUE(empty.has_value()) << delivery_error_name(empty.error());
  EXPECT_EQ(*empty, (OwnCopyTotals{0, 0, 0}));
  EXPECT_EQ(engine_->autosync->budget_day, 0U);
  EXPECT_EQ(engine_->autosync->fetched_today, 0U);
}

TEST_F(FetchPassTest, TheChargeStaysWhenTheFetchFails) {
  add_missing(0x01, 40'000'000);
  build();
  set_flags(true, true);
  // Not one of the account's devices: the first fetch fails before anything is dialled, and
  // the plan's charge is not refunded.
  auto failed = run(fetch_pass(id_of(0xA1), engine_, false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<delivery_error::NotAContact>());
  EXPECT_EQ(fetch_budget(*engine_), (FetchBudget{true, kDailyFetchBudget - 40'000'000}));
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

// ---- against the other device, over the in-memory seam ------------------------------------------

using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::WorldOptions;

// Records what the catch-up logs, and every proof step it runs.
class CaughtLog {
 public:
  CaughtLog() : layer_(std::make_shared<rt::log::CaptureLayer>()) {
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer_});
  }
  ~CaughtLog() { rt::log::uninstall(); }
  CaughtLog(const CaughtLog&) = delete;
  CaughtLog& operator=(const CaughtLog&) = delete;

  // The catch-up's events in order: name, level and the error code.
  struct Seen {
    std::string event;
    rt::log::Level level;
    std::string code;
    int line;
  };
  std::vector<Seen> events() const {
    std::vector<Seen> out;
    for (const auto& r : layer_->records()) {
      if (r.target != kCatchUpLogTarget) continue;
      std::string code;
      for (const auto& [k, v] : r.fields) {
        if (k == "code") code = v;
      }
      out.push_back({r.event, r.level, code, r.line});
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Seen& s : events()) out.push_back(s.event);
    return out;
  }

 private:
  std::shared_ptr<rt::log::CaptureLayer> layer_;
};

// The proof step: counts its runs and answers `fail` when set.
struct ProofProbe {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::optional<proto::ErrorKind> fail;
  ProofStep step() const {
    return [runs = runs, fail = fail]() -> rt::awaitable<std::expected<void, proto::ErrorKind>> {
      ++*runs;
      if (fail) co_return std::unexpected(*fail);
      co_return std::expected<void, proto::ErrorKind>{};
    };
  }
};

TEST_F(FetchPassTest, WithoutOtherDevicesOnlyTheProofStepRuns) {
  add_missing(0x01, 10);
  build();
  for (std::optional<proto::ErrorKind> fail :
       {std::optional<proto::ErrorKind>{}, std::optional(proto::ErrorKind::Internal)}) {
    CaughtLog log;
    ProofProbe proof{.fail = fail};
    run(catch_up_own_devices(engine_, proof.step()));
    EXPECT_EQ(*proof.runs, 1);
    const auto events = log.events();
    if (!fail) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].event, "archive_proof_sync_failed");
    EXPECT_EQ(events[0].level, rt::log::Level::Warn);
    EXPECT_EQ(events[0].code, proto::error_code(proto::ErrorKind::Internal));
  }
}

WorldOptions seam_world() {
  WorldOptions o;
  o.transport = WorldOptions::Transport::Memory;
  o.inbound_exchange = true;
  return o;
}

// A1 holds two messages it sent (one with a 1.5 MiB attachment); A2 knows of them by sync but
// holds neither, and knows a third that A1 does not hold.
class OwnCopyWorld : public ::testing::Test {
 protected:
  OwnCopyWorld() {
    for (Dev d : {Dev::A1, Dev::A2}) {
      auto& e = *w_.engine(d);
      auto state = e.mail_state->lock_blocking();
      auto st = e.store->lock_blocking();
      state->sync = sync::sync_state_load(*st, e.own_device).value();
    }
  }
  void SetUp() override {
    attachment_ = testing::seal_attachment(1024 * 1024 + 512 * 1024, 0x3A);
    with_attachment_ = sent_on_a1("with an attachment", {attachment_});
    plain_ = sent_on_a1("plain", {});
    known_on_a2(item_on_a1(with_attachment_));
    proto::MailItem plain = item_on_a1(plain_);
    if (plain_as_received_) {
      plain.origin = proto::MailOrigin::Received;
      plain.sender.reset();
    }
    known_on_a2(plain);
    proto::MailItem absent = item_on_a1(plain_);
    absent.id = id_of(0xFE);
    absent.message_id = absent.id;
    known_on_a2(absent);
    w_.learn(Dev::A2, Dev::A1);
  }

  const EngineHandle& a1() { return w_.engine(Dev::A1); }
  const EngineHandle& a2() { return w_.engine(Dev::A2); }
  void serve_on(Dev d) { install_own_exchange(*w_.engine(d)); }

  Id16 sent_on_a1(const std::string& text, const std::vector<testing::SealedAttachment>& atts) {
    std::vector<Id16> items;
    std::vector<proto::AttachmentRef> refs;
    for (const auto& a : atts) {
      auto guard = a1()->store->lock_blocking();
      items.push_back(testing::store_sealed_chunks(*guard, a).bytes);
      refs.push_back(a.ref);
    }
    crypto::OutgoingMessage m;
    m.content.from = testing::mail_party(w_.address(Dev::A1));
    m.content.to = *proto::MailPartyList::from({testing::mail_party(w_.address(Dev::B1))});
    m.content.text_body = *proto::MailBody::copy(text);
    m.content.attachments = *proto::AttachmentRefList::from(refs);
    auto id = w_.run(enqueue_outgoing_message(a1(), std::move(m), std::move(items), std::nullopt,
                                              w_.address(Dev::A1)));
    if (!id) store::testing::fail_current_test("enqueue");
    return *id;
  }
  proto::MailItem item_on_a1(const Id16& id) {
    auto state = a1()->mail_state->lock_blocking();
    return *mailbox_find(state->mailbox, id);
  }
  // A2's mailbox gets the item without its content.
  void known_on_a2(const proto::MailItem& item) {
    auto state = a2()->mail_state->lock_blocking();
    auto guard = a2()->store->lock_blocking();
    ASSERT_TRUE(testing::list_item_without_content(state->mailbox, *guard, item));
  }
  std::optional<proto::MessageRecord> record_on_a2(const Id16& id) {
    auto state = a2()->mail_state->lock_blocking();
    auto guard = a2()->store->lock_blocking();
    auto r = load_message_record(state->mailbox, *guard, id);
    return r ? *r : std::nullopt;
  }
  void add_op(Dev d, const std::string& name) {
    auto& e = *w_.engine(d);
    const sync::SyncSigner signer = sync::signer_of(w_.keys(d)->identity);
    auto state = e.mail_state->lock_blocking();
    auto st = e.store->lock_blocking();
    ASSERT_TRUE(sync::sync_set_named(*state->sync, "app/", name, proto::as_bytes(name),
                                     engine_now(e), signer));
    ASSERT_TRUE(sync::sync_state_flush(*st, *state->sync));
  }
  bool holds_op(Dev d, const std::string& name) {
    auto state = w_.engine(d)->mail_state->lock_blocking();
    for (const auto& [n, v] : sync::sync_named_values(*state->sync, "app/")) {
      if (n == name && v) return true;
    }
    return false;
  }

  DeliveryWorld w_{seam_world()};
  bool plain_as_received_ = false;
  testing::SealedAttachment attachment_;
  Id16 with_attachment_{};
  Id16 plain_{};
};

TEST_F(OwnCopyWorld, APassStoresTheMessagesThenTheAttachments) {
  serve_on(Dev::A1);
  // Messages only: both stored, the one A1 lacks left incomplete.
  auto first = w_.run(fetch_pass(w_.id(Dev::A1), a2(), true));
  ASSERT_TRUE(first.has_value()) << delivery_error_name(first.error());
  EXPECT_EQ(*first, (OwnCopyTotals{2, 0, 1}));
  auto held = record_on_a2(with_attachment_);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->content_complete);
  ASSERT_TRUE(record_on_a2(plain_).has_value());
  // With attachments ("all" keeps every one, free of charge): the attachment, nothing stored
  // anew, and the missing message again.
  auto second = w_.run(fetch_pass(w_.id(Dev::A1), a2(), false));
  ASSERT_TRUE(second.has_value()) << delivery_error_name(second.error());
  EXPECT_EQ(*second, (OwnCopyTotals{0, 1, 1}));
  EXPECT_TRUE(record_on_a2(with_attachment_)->content_complete);
  EXPECT_EQ(fetch_budget(*a2()).limited, false);
  // Nothing is left but the message no device holds.
  auto third = w_.run(fetch_pass(w_.id(Dev::A1), a2(), false));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, (OwnCopyTotals{0, 0, 1}));
}

TEST_F(OwnCopyWorld, TheCatchUpSyncsThenFetchesFromTheDevice) {
  serve_on(Dev::A1);
  serve_on(Dev::A2);
  add_op(Dev::A1, "from-a1");
  add_op(Dev::A2, "from-a2");
  CaughtLog log;
  ProofProbe proof;
  w_.run(catch_up_own_devices(a2(), proof.step()));
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(*proof.runs, 1);
  EXPECT_TRUE(holds_op(Dev::A2, "from-a1"));
  EXPECT_TRUE(holds_op(Dev::A1, "from-a2"));
  ASSERT_TRUE(record_on_a2(plain_).has_value());
  EXPECT_TRUE(record_on_a2(with_attachment_)->content_complete);
}

TEST_F(OwnCopyWorld, ADeviceWithALiveConnectionButNoStoredReachIsSyncedToo) {
  serve_on(Dev::A1);
  serve_on(Dev::A2);
  set_own_device_reach(*a2(), w_.id(Dev::A1), std::nullopt);
  EXPECT_TRUE(own_peer_devices(*a2()).empty());
  auto c = w_.run(open_connection_timed(a2(), dial_target_for(w_.key(Dev::A1), w_.reach(Dev::A1))));
  ASSERT_TRUE(c.has_value());
  register_connection(a2(), *c);
  ASSERT_EQ(own_peer_devices(*a2()), std::vector<proto::DeviceId>{w_.id(Dev::A1)});
  add_op(Dev::A1, "from-a1");
  CaughtLog log;
  ProofProbe proof;
  w_.run(catch_up_own_devices(a2(), proof.step()));
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(holds_op(Dev::A2, "from-a1"));
  EXPECT_TRUE(record_on_a2(with_attachment_)->content_complete);
}

TEST_F(OwnCopyWorld, EveryFailedSyncIsLoggedAndNothingIsFetched) {
  // A1 answers no sync (no own-device exchange); a second own device, listed with A1's reach,
  // does not hold the key it is dialled with.
  auto other = std::make_shared<PeerDevice>(*w_.peer_device(Dev::A1));
  other->device_id = id_of(0xC0);
  other->node_key.fill(0xC0);
  ASSERT_TRUE(set_own_devices(*a2()->peer_tables, {w_.peer_device(Dev::A1), other}));
  set_own_device_reach(*a2(), other->device_id, w_.reach(Dev::A1));
  ASSERT_EQ(own_peer_devices(*a2()).size(), 2U);
  CaughtLog log;
  ProofProbe proof;
  w_.run(catch_up_own_devices(a2(), proof.step()));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2U);
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "own_sync_failed");
    EXPECT_EQ(e.level, rt::log::Level::Info);
    EXPECT_FALSE(e.code.empty());
  }
  EXPECT_EQ(*proof.runs, 1);
  EXPECT_FALSE(record_on_a2(plain_).has_value());
}

// A2 takes A1's plain sent message for a received one without a sender: A1 serves it, but A2
// cannot tell whose signature to check, so every fetch pass that reaches it fails.
class OwnCopyNoAuthor : public OwnCopyWorld {
 protected:
  OwnCopyNoAuthor() { plain_as_received_ = true; }
};

TEST_F(OwnCopyNoAuthor, AFailedFirstStageStillRunsTheSecond) {
  serve_on(Dev::A1);
  serve_on(Dev::A2);
  CaughtLog log;
  ProofProbe proof;
  w_.run(catch_up_own_devices(a2(), proof.step()));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].event, "own_copy_failed");
  EXPECT_EQ(events[1].event, "own_copy_failed");
  EXPECT_NE(events[0].line, events[1].line);  // one per stage
  EXPECT_EQ(events[0].level, rt::log::Level::Warn);
  const std::string no_author(
      proto::error_code(delivery_error_kind(DeliveryError::mail(MailStoreError::not_available()))));
  EXPECT_EQ(events[0].code, no_author);
  EXPECT_EQ(events[1].code, no_author);
  EXPECT_EQ(*proof.runs, 1);
}

}  // namespace
}  // namespace vantrel::mail
