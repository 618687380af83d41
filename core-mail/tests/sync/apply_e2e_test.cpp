// Synced mailbox state between A1 and A2 of the loopback world over QUIC on 127.0.0.1: real keys,
// stores, sessions and engines, each with its sync log, recorder and applier installed.

#include <gtest/gtest.h>

#include "support/mail_fixture.hpp"
#include "support/peer_accounts.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/mail/sync/recorder.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::WorldOptions;

class SyncApplyE2e : public ::testing::Test {
 protected:
  static WorldOptions options() {
    WorldOptions o;
    o.inbound_exchange = true;
    o.exchange_timeout = Duration::seconds(20);
    return o;
  }
  SyncApplyE2e() : w_(options()) {
    for (Dev d : {Dev::A1, Dev::A2}) {
      const EngineHandle& e = w_.engine(d);
      {
        auto state = e->mail_state->lock_blocking();
        auto st = e->store->lock_blocking();
        auto opened = open_sync_state(*st, w_.keys(d), {}, std::make_shared<SharedContacts>());
        if (!opened) store::testing::fail_current_test("open_sync_state");
        attach_sync(*state, std::move(*opened));
      }
      install_own_exchange(*e);
      install_sync_apply_blocking(e);
    }
  }
  // A change of A1's mailbox in a store job, recorded by the job frame as every job is.
  void on_a1(std::function<void(Mailbox&, store::Store&)> f) {
    auto body = [f](MailState& state, store::Store& st,
                    const StoreJobEnv&) -> std::expected<std::monostate, DeliveryError> {
      f(state.mailbox, st);
      return std::monostate{};
    };
    ASSERT_TRUE(w_.run(engine_job(w_.engine(Dev::A1), std::move(body))).has_value());
  }
  std::optional<proto::MailItem> item_on(Dev d, const Id16& id) {
    auto state = w_.engine(d)->mail_state->lock_blocking();
    const proto::MailItem* found = mailbox_find(state->mailbox, id);
    return found ? std::optional(*found) : std::nullopt;
  }
  void pass() {
    auto r = w_.run(own_sync_pass(w_.engine(Dev::A1), w_.id(Dev::A2), w_.reach(Dev::A2)));
    ASSERT_TRUE(r.has_value()) << delivery_error_name(r.error());
    EXPECT_TRUE(r->all_accepted);
  }
  DeliveryWorld w_;
};

TEST_F(SyncApplyE2e, AMoveAndAStarOnA1ShowOnA2AfterOnePass) {
  const Id16 x = testing::id_of(0x60, 1), y = testing::id_of(0x60, 2);
  on_a1([&](Mailbox& m, store::Store& st) {
    for (const Id16& id : {x, y}) {
      proto::MailItem item = testing::mail_item(id, 1'700'000'000);
      item.sender = "bob@example.org";
      ASSERT_TRUE(testing::list_item_without_content(m, st, item).has_value());
    }
    ASSERT_TRUE(mailbox_commit(m, st, 1'700'000'000).has_value());
  });
  {  // the listing is not in the journal: the next recording compares everything
    auto state = w_.engine(Dev::A1)->mail_state->lock_blocking();
    state->sync_context->full_resync = true;
  }
  on_a1([](Mailbox&, store::Store&) {});
  pass();
  ASSERT_TRUE(item_on(Dev::A2, x).has_value());
  ASSERT_TRUE(item_on(Dev::A2, y).has_value());

  auto events = subscribe(*w_.engine(Dev::A2));
  on_a1([&](Mailbox& m, store::Store& st) {
    proto::MailItem item = *mailbox_find(m, x);
    item.previous_folder = item.folder;
    item.folder = proto::FolderRef::of(proto::FolderRef::kArchive);
    item.starred = true;
    write_item(m, std::move(item));
    ASSERT_TRUE(mailbox_commit(m, st, 1'700'000'000).has_value());
    ASSERT_TRUE(remove_messages(m, st, std::span(&y, 1), 1'700'000'000).has_value());
  });
  pass();
  const auto moved = item_on(Dev::A2, x);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->folder, proto::FolderRef::of(proto::FolderRef::kArchive));
  EXPECT_EQ(moved->previous_folder, proto::FolderRef::of(proto::FolderRef::kInbox));
  EXPECT_TRUE(moved->starred);
  EXPECT_FALSE(item_on(Dev::A2, y).has_value());
  EXPECT_EQ(*item_on(Dev::A1, x), *moved);
  // A2's engine told of the removal by another own device.
  bool deleted = false;
  while (auto e = events.try_recv()) {
    if (const auto* d = e->get<engine_event::Deleted>()) {
      deleted = deleted || (d->item == y && d->kind == kRemovedOnOwnDevice);
    }
  }
  EXPECT_TRUE(deleted);
}

// A message A1 queued (and never sent itself) is published as a sent copy; A2 files it, queues it
// for B1 and starts B1's sender, B1 holds the message once, and A2's recipient status reaches
// A1's outbox.
TEST_F(SyncApplyE2e, ASentCopyFiledOnA2ReachesTheRecipientOnce) {
  const EngineHandle a1 = w_.engine(Dev::A1), a2 = w_.engine(Dev::A2), b1 = w_.engine(Dev::B1);
  install_send_pass(*a2);
  note_announced_reach(*a2, w_.address(Dev::B1), w_.reach(Dev::B1));
  crypto::OutgoingMessage m;
  m.content.from = testing::mail_party(w_.address(Dev::A1));
  m.content.to = *proto::MailPartyList::from({testing::mail_party(w_.address(Dev::B1))});
  m.content.text_body = *proto::MailBody::copy("sent on A1, delivered by A2");
  auto id =
      w_.run(enqueue_outgoing_message(a1, std::move(m), {}, std::nullopt, w_.address(Dev::A1)));
  ASSERT_TRUE(id.has_value()) << delivery_error_name(id.error());
  {
    auto state = a1->mail_state->lock_blocking();
    ASSERT_NE(sync::sync_state_get(*state->sync, sync::key::SentCopy{*id}), nullptr);
  }
  pass();
  {
    auto state = a2->mail_state->lock_blocking();
    EXPECT_NE(mailbox_find(state->mailbox, *id), nullptr);
    EXPECT_TRUE(state->outbox.contains(*id));
  }
  auto count_on_b1 = [&] {
    auto state = b1->mail_state->lock_blocking();
    std::size_t n = 0;
    for (const auto& shard : state->mailbox.shards) {
      if (!shard) continue;
      for (const auto& [item_id, item] : *shard) n += item.message_id == *id;
    }
    return n;
  };
  EXPECT_TRUE(vantrel::testing::eventually([&] { return count_on_b1() > 0; }));
  // A2's delivery comes back to A1 as a recipient status: A1's outbox takes it and tells.
  auto status_of = [&](const EngineHandle& e) {
    auto state = e->mail_state->lock_blocking();
    return state->outbox.at(*id).recipients.at(0).status.index();
  };
  ASSERT_TRUE(vantrel::testing::eventually([&] { return status_of(a2) == 2; }));
  auto a1_events = subscribe(*a1);
  pass();
  EXPECT_EQ(status_of(a1), 2u);
  bool told = false;
  while (auto e = a1_events.try_recv()) {
    if (const auto* st = e->get<engine_event::Status>()) {
      told = told || (st->item == *id && st->peer == w_.address(Dev::B1));
    }
  }
  EXPECT_TRUE(told);
  pass();  // a later run files nothing again
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_on_b1(), 1u);
}

}  // namespace
}  // namespace vantrel::mail
