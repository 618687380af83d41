/*
 * Checks which events an engine broadcasts after it takes synced ops from a second own device, and
 * in which order. The fixture fills a mail state and a store, moves both into an engine and
 * subscribes to its events. One test sends signed ops through the installed `applied` hook, the
 * other hands a finished outcome straight to `after_apply`. Both then drain the receiver with
 * `numbers()`, which also keeps the events in `seen_`, so it has to run before a payload is looked
 * up there.
 */
#include <gtest/gtest.h>

#include "support/replica_fixture.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;
using testing::kSyncNow;
using testing::path_op;
namespace change = sync::change;

// An engine over a real store whose mail state has the sync log and recorder attached, with a
// second own device (its own real key set) in the device map.
class SyncAfterApplyTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    auto state = open_mail_state(st());
    ASSERT_TRUE(state.has_value());
    MailState mail = std::move(*state);
    auto opened =
        open_sync_state(st(), testing::own_keys(), {}, std::make_shared<SharedContacts>());
    ASSERT_TRUE(opened.has_value());
    attach_sync(mail, std::move(*opened));
    other_keys_ = testing::replica_keys(5);
    other_ = crypto::device_id(*other_keys_);
    // The public key entered here is what lets ops signed by `other_` be accepted; the stranger at
    // the end of the batch test has no such entry and is refused.
    mail.sync_context->device_map.insert_or_assign(other_, other_keys_->identity.public_key());
    // Lists the item that the batch test removes, so that its `ItemRemoved` op finds something to
    // delete.
    ASSERT_TRUE(testing::list_item_without_content(mail.mailbox, st(), held()).has_value());
    (void)record_sync_changes(*mail.sync_context, st(), mail, kSyncNow);

    EngineInputs in;
    // The manual clock counts milliseconds while `kSyncNow` is in seconds, hence the factor 1000.
    in.clock = std::make_shared<rt::ManualTime>(kSyncNow * 1000);
    in.own_keys = testing::own_keys();
    in.mail_state = std::make_shared<MailStateLock>(std::move(mail));
    // The store now belongs to the engine. Whatever needs `st()` has to come before this line.
    in.store = std::make_shared<StoreLock>(std::move(*store_));
    store_.reset();
    engine_ = make_delivery_engine(std::move(in)).value();
    events_.emplace(subscribe(*engine_));
  }
  void TearDown() override {
    // The engine holds the store taken from the fixture, so it is let go before the base class
    // cleans up.
    engine_.reset();
    MailStoreTest::TearDown();
  }

  // Built anew on each call with the same id, so a test can name the item without keeping a copy.
  static proto::MailItem held() {
    proto::MailItem item = testing::mail_item(id_of(0x50, 1), kSyncNow - 100);
    item.sender = "bob@example.org";
    return item;
  }
  // The 0 is the same for every op, so callers tell ops apart by giving each a time of its own.
  // `value()` throws when signing failed, which fails the test.
  sync::SyncOpRef sign(sync::SyncChange c, std::uint64_t time) {
    auto op =
        sync::sign_sync_op(sync::sync_op_new(other_, time, 0, std::move(c)), other_keys_->identity);
    return std::make_shared<const sync::SyncOp>(std::move(op.value()));
  }
  // The numbers of the events broadcast since the last call, `Changed` (8) left out.
  std::vector<std::uint8_t> numbers() {
    std::vector<std::uint8_t> out;
    // `try_recv` does not wait: the loop ends once nothing is queued, and a later event shows up
    // only in the next call.
    for (;;) {
      auto e = events_->try_recv();
      if (!e) return out;
      if (e->number() != 8) out.push_back(e->number());
      seen_.push_back(std::move(*e));
    }
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    // Blocks the test thread until the coroutine is done, so its broadcasts come before the
    // `numbers()` call that follows.
    return rt::block_on(runtime_.handle(), std::move(a));
  }

  std::shared_ptr<const crypto::DeviceKeySet> other_keys_;
  proto::DeviceId other_{};
  EngineHandle engine_;
  std::optional<EngineEventReceiver> events_;
  std::vector<EngineEvent> seen_;
  rt::Runtime runtime_{rt::workers(2)};
};

TEST_F(SyncAfterApplyTest, OneBatchBroadcastsInTheOrderOfTheSteps) {
  install_sync_apply_blocking(engine_);
  const proto::Bytes deleted_value{0xDE, 0x1E};
  // The batch order differs from the event order on purpose of the check: broadcasting op by op
  // would give 10, 7, 9, 5, 11 instead of the expected 5, 9, 7, 10, 11. The reach record names a
  // message that the mailbox does not hold.
  auto ops = std::make_shared<std::vector<sync::SyncOpRef>>(std::vector<sync::SyncOpRef>{
      sign(path_op("sync/hub/x", proto::Bytes{1}), kSyncNow + 1),
      sign(path_op("account/deleted", deleted_value), kSyncNow + 2),
      sign(path_op("app/theme", proto::Bytes{2}), kSyncNow + 3),
      sign(change::ItemRemoved{held().id}, kSyncNow + 4),
      sign(path_op(fanout_key(id_of(0x51, 1), 0),
                   encode_reach_record(
                       ReachRecord{id_of(0x51, 1),
                                   *proto::BoundedString<kReachAddressMax>::copy("bob@example.org"),
                                   {}})
                       .value()),
           kSyncNow + 5),
  });
  auto hooks = engine_->own_sync_hooks.get_blocking();
  ASSERT_TRUE(hooks && hooks->applied);
  auto counts = run(hooks->applied(engine_, ReceivedBatch{other_, ops, nullptr}));
  ASSERT_TRUE(counts.has_value()) << delivery_error_name(counts.error());
  EXPECT_EQ(*counts, (BatchCounts{5, true}));
  // Removal (5), app data (9), account deleted (7), hub (10), unknown reach (11).
  EXPECT_EQ(numbers(), (std::vector<std::uint8_t>{5, 9, 7, 10, 11}));
  // These point into `seen_` and hold only until the next `numbers()`, which may grow the vector.
  const EngineEvent* removed = nullptr;
  const EngineEvent* account = nullptr;
  for (const auto& e : seen_) {
    if (e.number() == 5) removed = &e;
    if (e.number() == 7) account = &e;
  }
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(*removed->get<engine_event::Deleted>(),
            (engine_event::Deleted{kRemovedOnOwnDevice, held().id}));
  EXPECT_EQ(account->get<engine_event::AccountDeleted>()->value, deleted_value);

  // An op of a device the map lacks: refused, counted as not all accepted.
  auto stranger = testing::replica_keys(6);
  // The op is properly signed under the stranger's own id, so the missing map entry is what gets
  // it refused.
  auto op = sync::sign_sync_op(sync::sync_op_new(crypto::device_id(*stranger), kSyncNow + 6, 0,
                                                 path_op("app/theme", proto::Bytes{3})),
                               stranger->identity);
  auto refused = std::make_shared<std::vector<sync::SyncOpRef>>(
      std::vector<sync::SyncOpRef>{std::make_shared<const sync::SyncOp>(std::move(op.value()))});
  counts = run(hooks->applied(engine_, ReceivedBatch{other_, refused, nullptr}));
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (BatchCounts{0, false}));
  EXPECT_TRUE(numbers().empty());
}

// The outcome is made by hand, so no op is merged. It sets neither an account deletion nor a hub
// change, so 7 and 10 stay out, and the status event (0) must fall between the removal (5) and the
// app data (9).
TEST_F(SyncAfterApplyTest, StatusEventsComeSecond) {
  SyncApplyOutcome outcome;
  outcome.removed_ids = {id_of(0x52, 1)};
  outcome.status_events.push_back(
      {id_of(0x53, 1), "bob@example.org", proto::RecipientDelivered{kSyncNow}});
  outcome.app_data_changed = true;
  outcome.reach_for_unknown_message = true;
  run(after_apply(engine_, other_, std::move(outcome)));
  EXPECT_EQ(numbers(), (std::vector<std::uint8_t>{5, 0, 9, 11}));
  const engine_event::Status* status = nullptr;
  for (const auto& e : seen_) {
    if (e.get<engine_event::Status>() != nullptr) status = e.get<engine_event::Status>();
  }
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->peer, "bob@example.org");
  EXPECT_EQ(status->item, id_of(0x53, 1));
}

}  // namespace
}  // namespace vantrel::mail
