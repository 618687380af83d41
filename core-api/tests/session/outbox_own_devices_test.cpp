// The account's two devices and what one of them does to its mail: A1 and A2 of the loopback
// world over QUIC on 127.0.0.1, each with its sync log, recorder and applier. A message queued on
// A1 for B1 is held by both (A2 files its sent copy and queues it too): a cancel, a remote delete
// or a retry made on A1 through the outbox operations reaches A2 with the next sync and changes
// what A2 delivers. Mail deleted for good on A1 leaves A2 the same way.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "own_devices_world.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/mail/sync/recipient_actions.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

using testing::DeliveryWorld;
using testing::Dev;

constexpr std::size_t kHeldWaiting = 0, kHeldDelivered = 2, kHeldExpired = 4, kHeldCancelled = 5;

class OutboxOwnDevices : public OwnDevicesTest {
 protected:
  // A message of A1 to B1, queued on A1 only (A1 has no send pass: it never delivers it).
  proto::Id16 queue_on_a1(const std::string& text) {
    crypto::OutgoingMessage m;
    m.content.from = party(w.address(Dev::A1));
    m.content.to = *proto::MailPartyList::from({party(w.address(Dev::B1))});
    m.content.text_body = *proto::MailBody::copy(text);
    auto id = w.run(mail::enqueue_outgoing_message(w.engine(Dev::A1), std::move(m), {},
                                                   std::nullopt, w.address(Dev::A1)));
    EXPECT_TRUE(id.has_value()) << mail::delivery_error_name(id.error());
    return id.value_or(proto::Id16{});
  }
  static proto::MailParty party(const std::string& user) {
    proto::MailParty p;
    p.user_id = proto::BoundedString<47>::copy(user).value();
    return p;
  }
  // B1's state in `d`'s outbox: its status's place in the variant and whether its reach is done;
  // none when the outbox does not hold the message.
  struct Held {
    std::size_t status = 0;
    bool reach_done = false;
  };
  std::optional<Held> held_on(Dev d, const proto::Id16& id) {
    auto state = w.engine(d)->mail_state->lock_blocking();
    const mail::OutboxEntry* entry = mail::find_outbox_entry(state->outbox, id);
    if (entry == nullptr || entry->recipients.empty()) return std::nullopt;
    return Held{entry->recipients[0].status.index(),
                !entry->reaches.empty() && entry->reaches[0].done};
  }
  // The count A1's cancel answers; none for a refusal.
  std::optional<std::uint32_t> cancelled(const proto::Id16& id, std::optional<std::string> who) {
    auto r = w.run(cancel_outbox_recipients(w.engine(Dev::A1), id, std::move(who)));
    if (!r) return std::nullopt;
    return *r;
  }
  void expire_on(Dev d) {
    auto expire =
        [](mail::MailState& s, store::Store& st,
           const mail::StoreJobEnv& env) -> std::expected<std::size_t, mail::DeliveryError> {
      auto r = mail::outbox_expire_due(s.outbox, st, env.now + 400 * 86'400);
      if (!r) return std::unexpected(mail::DeliveryError::mail(r.error()));
      return r->size();
    };
    auto r = w.run(mail::engine_job(w.engine(d), std::move(expire)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 1u) << testing::dev_name(d);
  }
  std::size_t count_on_b1(const proto::Id16& id) {
    auto state = w.engine(Dev::B1)->mail_state->lock_blocking();
    std::size_t n = 0;
    for (const auto& shard : state->mailbox.shards) {
      if (!shard) continue;
      for (const auto& [item_id, item] : *shard) n += item.message_id == id;
    }
    return n;
  }
  // Whether the engine's change was signalled since the last look (a stored wake-up, taken here:
  // no change watcher runs in this world).
  static bool signalled(const mail::EngineHandle& e) {
    if (!e->change.has_stored()) return false;
    e->change.notified_blocking();
    return true;
  }
  static std::size_t change_events(mail::EngineEventReceiver& events) {
    std::size_t n = 0;
    while (auto e = events.try_recv()) n += e->get<mail::engine_event::Changed>() != nullptr;
    return n;
  }
  // The status events of `id` for B1 that `events` holds, by their place in the variant.
  std::vector<std::size_t> told(mail::EngineEventReceiver& events, const proto::Id16& id) {
    std::vector<std::size_t> out;
    while (auto e = events.try_recv()) {
      const auto* st = e->get<mail::engine_event::Status>();
      if (st != nullptr && st->item == id && st->peer == w.address(Dev::B1)) {
        out.push_back(st->status.index());
      }
    }
    return out;
  }
};

TEST_F(OutboxOwnDevices, ACancelOnOneDeviceStopsTheOthersDelivery) {
  const mail::EngineHandle a1 = w.engine(Dev::A1);
  // Cancelled before A2 ever saw it: the copy and the cancel come in one batch, and A2, with no
  // recipient left to deliver to, does not queue it.
  const proto::Id16 early = queue_on_a1("cancelled at once");
  EXPECT_EQ(cancelled(early, std::nullopt), 1u);
  // Queued on both devices, then cancelled on A1; one more withdrawn by a remote delete, which
  // cancels what was not delivered yet.
  const proto::Id16 later = queue_on_a1("cancelled after the sync");
  const proto::Id16 withdrawn = queue_on_a1("withdrawn after the sync");
  sync_a1_to_a2();
  ASSERT_TRUE(held_on(Dev::A2, withdrawn).has_value());
  EXPECT_EQ(w.run(remote_delete_message(a1, withdrawn)),
            (std::expected<std::uint32_t, proto::ErrorKind>(0)));
  EXPECT_FALSE(held_on(Dev::A2, early).has_value());
  ASSERT_TRUE(held_on(Dev::A2, later).has_value());
  EXPECT_EQ(held_on(Dev::A2, later)->status, kHeldWaiting);

  auto events = mail::subscribe(*w.engine(Dev::A2));
  // Each cancel signals the change once, also one that finds nothing left to cancel; a change
  // event follows only the one that recorded something in the log.
  auto on_a1 = mail::subscribe(*a1);
  (void)signalled(a1);
  EXPECT_EQ(cancelled(later, w.address(Dev::B1)), 1u);
  EXPECT_TRUE(signalled(a1));
  EXPECT_EQ(change_events(on_a1), 1u);
  EXPECT_EQ(cancelled(later, std::nullopt), 0u);
  EXPECT_TRUE(signalled(a1));
  EXPECT_EQ(change_events(on_a1), 0u);
  {
    auto state = a1->mail_state->lock_blocking();
    const auto action = mail::synced_recipient_action(*state->sync, later, w.address(Dev::B1));
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(action->kind, static_cast<std::uint8_t>(mail::RecipientActionKind::Cancelled));
  }
  sync_a1_to_a2();
  const auto on_a2 = held_on(Dev::A2, later);
  ASSERT_TRUE(on_a2.has_value());
  EXPECT_EQ(on_a2->status, kHeldCancelled);
  EXPECT_TRUE(on_a2->reach_done);  // nothing left for A2's sender to deliver
  EXPECT_EQ(told(events, later), std::vector<std::size_t>{kHeldCancelled});
  EXPECT_EQ(held_on(Dev::A2, withdrawn)->status, kHeldCancelled);

  // A2 can now reach B1 and sends what it has: B1 never gets either message.
  mail::install_send_pass(*w.engine(Dev::A2));
  mail::note_announced_reach(*w.engine(Dev::A2), w.address(Dev::B1), w.reach(Dev::B1));
  const proto::Id16 control = queue_on_a1("delivered by A2");
  sync_a1_to_a2();
  ASSERT_TRUE(testing::eventually([&] { return count_on_b1(control) == 1; }));
  EXPECT_EQ(count_on_b1(later), 0u);
  EXPECT_EQ(count_on_b1(early), 0u);
  EXPECT_EQ(count_on_b1(withdrawn), 0u);
  // A second pass changes nothing more on A2.
  sync_a1_to_a2();
  EXPECT_TRUE(told(events, later).empty());
}

TEST_F(OutboxOwnDevices, ARetryOnOneDeviceMakesTheOtherDeliverAgain) {
  const proto::Id16 id = queue_on_a1("retried on A1");
  sync_a1_to_a2();
  ASSERT_TRUE(held_on(Dev::A2, id).has_value());
  // The message's time runs out on both devices.
  expire_on(Dev::A1);
  expire_on(Dev::A2);
  EXPECT_EQ(held_on(Dev::A2, id)->status, kHeldExpired);

  ASSERT_TRUE(w.run(retry_outbox_recipient(w.engine(Dev::A1), id, w.address(Dev::B1))));
  EXPECT_EQ(held_on(Dev::A1, id)->status, kHeldWaiting);
  auto events = mail::subscribe(*w.engine(Dev::A2));
  mail::install_send_pass(*w.engine(Dev::A2));
  mail::note_announced_reach(*w.engine(Dev::A2), w.address(Dev::B1), w.reach(Dev::B1));
  sync_a1_to_a2();
  // A2 waits again and its sender, started by the sync, delivers to B1 once.
  ASSERT_TRUE(testing::eventually([&] { return count_on_b1(id) == 1; }));
  const std::vector<std::size_t> seen = told(events, id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), kHeldWaiting);
  ASSERT_TRUE(testing::eventually([&] { return held_on(Dev::A2, id)->status == kHeldDelivered; }));
}

// Mail deleted for good on A1 (the trash emptied, then a message deleted forever) leaves A2 with
// the next sync: each removed message is announced on A2 once, as removed on another device, with
// one change signal for the pass.
TEST_F(OutboxOwnDevices, MailDeletedForGoodOnOneDeviceLeavesTheOther) {
  const auto item_of = [](std::uint8_t n, std::uint32_t folder) {
    proto::MailItem item;
    item.id[0] = 0x71;
    item.id[1] = n;
    item.message_id = item.id;
    item.origin = proto::MailOrigin::Received;
    item.folder = proto::FolderRef::of(folder);
    item.date = 1'700'000'000 + n;
    item.sender = "bob@example.org";
    return item;
  };
  const proto::MailItem x = item_of(1, proto::FolderRef::kTrash),
                        y = item_of(2, proto::FolderRef::kTrash),
                        z = item_of(3, proto::FolderRef::kInbox);
  auto list = [](std::vector<proto::MailItem> items) {
    return [items](mail::MailState& s, store::Store& st,
                   const mail::StoreJobEnv& env) -> std::expected<void, mail::DeliveryError> {
      for (const proto::MailItem& item : items) {
        auto ref = mail::mail_store_transaction(
            st, [&](store::StoreTxn& txn) -> mail::MailResult<mail::MailStoreRef> {
              mail::MailStoreRef r;
              auto own = store::txn_create_item(txn);
              if (!own) return std::unexpected(mail::MailStoreError(own.error()));
              r.item = *own;
              if (auto wr = mail::insert_mail_item_row(txn, item, r); !wr) {
                return std::unexpected(wr.error());
              }
              return r;
            });
        if (!ref) return std::unexpected(mail::DeliveryError::mail(ref.error()));
        mail::mailbox_index_message(s.mailbox, item, *ref);
      }
      auto committed = mail::mailbox_commit(s.mailbox, st, env.now);
      if (!committed) return std::unexpected(mail::DeliveryError::mail(committed.error()));
      return {};
    };
  };
  ASSERT_TRUE(w.run(mail::engine_job(w.engine(Dev::A1), list({x, y, z}))).has_value());
  sync_a1_to_a2();
  const auto on_a2 = [&](const proto::MailItem& item) {
    auto state = w.engine(Dev::A2)->mail_state->lock_blocking();
    return mail::mailbox_find(state->mailbox, item.id) != nullptr;
  };
  ASSERT_TRUE(on_a2(x) && on_a2(y) && on_a2(z));

  // What A2 announces of one pass: the ids removed by another device and the change events.
  struct Told {
    std::vector<proto::Id16> removed;
    std::size_t changes = 0;
  };
  const auto pass_told = [&] {
    auto events = mail::subscribe(*w.engine(Dev::A2));
    sync_a1_to_a2();
    Told out;
    while (auto e = events.try_recv()) {
      if (const auto* d = e->get<mail::engine_event::Deleted>()) {
        EXPECT_EQ(d->kind, mail::kRemovedOnOwnDevice);
        out.removed.push_back(d->item);
      }
      out.changes += e->get<mail::engine_event::Changed>() != nullptr;
    }
    return out;
  };

  const mail::EngineHandle a1 = w.engine(Dev::A1);
  auto emptied = w.run(trash_delete_job(mail::engine_job_context(a1)));
  ASSERT_TRUE(emptied.outcome.has_value());
  EXPECT_EQ(emptied.outcome->deleted, 2u);
  ASSERT_TRUE(
      w.run(mail::engine_apply(a1, emptied.outcome->changes.removed, mail::kRemovedByChange)));
  const Told first = pass_told();
  EXPECT_FALSE(on_a2(x));
  EXPECT_FALSE(on_a2(y));
  EXPECT_TRUE(on_a2(z));
  EXPECT_EQ(first.removed, (std::vector<proto::Id16>{x.id, y.id}));
  EXPECT_EQ(first.changes, 1u);

  auto removed = w.run(mail::expire_items(a1, {z.id}));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->removed, std::vector<proto::Id16>{z.id});
  const Told second = pass_told();
  EXPECT_FALSE(on_a2(z));
  EXPECT_EQ(second.removed, std::vector<proto::Id16>{z.id});
  EXPECT_EQ(second.changes, 1u);
  // Nothing is removed twice.
  const Told third = pass_told();
  EXPECT_TRUE(third.removed.empty());
  EXPECT_EQ(third.changes, 0u);
}

}  // namespace
}  // namespace vantrel::api
