// Synced mailbox state between A1 and A2 of the loopback world over QUIC on 127.0.0.1: real keys,
// stores, sessions and engines, each with its sync log, recorder and applier installed. The
// restart case plays A2 by the device host, a process of its own that is killed and restarted.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/mail_fixture.hpp"
#include "support/peer_accounts.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/mail/sync/recorder.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/sync/sync_state.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/device_host_config.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::mail {
namespace {

using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::WorldOptions;
using namespace std::chrono_literals;

// A mailbox's items and trees, for comparing two devices' mailboxes.
struct MailboxView {
  std::map<Id16, proto::MailItem, Id16Less> items;
  std::map<std::uint32_t, proto::FolderEntry> folders;
  std::map<std::uint32_t, proto::LabelEntry> labels;
  friend bool operator==(const MailboxView&, const MailboxView&) = default;
};

MailboxView view_of(const Mailbox& m) {
  MailboxView v;
  for (const auto& shard : m.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) v.items.emplace(id, item);
  }
  if (m.meta) {
    v.folders = m.meta->folders;
    v.labels = m.meta->labels;
  }
  return v;
}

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
      if (!w_.start_own_sync(d)) store::testing::fail_current_test("open_sync_state");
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
  MailboxView view_on(Dev d) {
    auto state = w_.engine(d)->mail_state->lock_blocking();
    return view_of(state->mailbox);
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

// A2 is the device host (the world's A2 stays idle): killed with SIGKILL inside the store job that
// applies A1's batch, after its mailbox commits and before its log's transaction commits. The
// restarted host takes the same batch again in the next run; it changes nothing, and both
// devices end with the same mailbox, each change applied once.
TEST_F(SyncApplyE2e, A2KilledBetweenItsMailboxCommitAndItsLogFlushTakesTheSameBatchAgain) {
  const EngineHandle a1 = w_.engine(Dev::A1);
  const Id16 x = testing::id_of(0x61, 1), y = testing::id_of(0x61, 2), z = testing::id_of(0x61, 3);
  on_a1([&](Mailbox& m, store::Store& st) {
    for (const Id16& id : {x, y, z}) {
      proto::MailItem item = testing::mail_item(id, 1'700'000'000);
      item.sender = "bob@example.org";
      ASSERT_TRUE(testing::list_item_without_content(m, st, item).has_value());
    }
    ASSERT_TRUE(mailbox_commit(m, st, 1'700'000'000).has_value());
  });
  {  // the listing is not in the journal: the next recording compares everything
    auto state = a1->mail_state->lock_blocking();
    state->sync_context->full_resync = true;
  }
  on_a1([&](Mailbox& m, store::Store& st) {
    auto folder = create_top_folder(m, "Receipts");
    ASSERT_TRUE(folder.has_value());
    proto::MailItem moved = *mailbox_find(m, x);
    moved.previous_folder = moved.folder;
    moved.folder = proto::FolderRef::of(proto::FolderRef::kArchive);
    moved.starred = true;
    write_item(m, std::move(moved));
    proto::MailItem read = *mailbox_find(m, y);
    read.read = true;
    write_item(m, std::move(read));
    proto::MailItem filed = *mailbox_find(m, z);
    filed.previous_folder = filed.folder;
    filed.folder = *folder;
    write_item(m, std::move(filed));
    ASSERT_TRUE(mailbox_commit(m, st, 1'700'000'000).has_value());
  });
  const MailboxView on_a1_before = view_on(Dev::A1);

  const auto dir = store::testing::make_temp_dir();
  const auto conf = dir.parent_path() / (dir.filename().string() + ".conf");
  const crypto::Key32 master = store::testing::key_of(0x49);
  auto lines = vantrel::testing::device_host_config(master, *w_.keys(Dev::A2), w_.address(Dev::A2),
                                                    w_.account(Dev::A2).digest, engine_now(*a1));
  ASSERT_TRUE(lines.has_value());
  auto a1_entry = proto::encode(w_.account(Dev::A1).entry(0));
  ASSERT_TRUE(a1_entry.has_value());
  const std::string plain = *lines + "own_device " + vantrel::testing::to_hex(*a1_entry) + "\n";
  std::ofstream(conf) << plain << "kill_in_log_flush 1\n";

  vantrel::testing::ChildProcess host;
  std::uint16_t port = 0;
  std::optional<PeerReach> reach;
  const auto start_host = [&] {
    if (!host.start(
            {vantrel::testing::beside_test(VANTREL_DEVICE_HOST), dir.string(), conf.string()},
            true))
      return false;
    std::optional<std::string> ready;
    do {
      ready = host.read_line(20s);
    } while (ready && ready->rfind("ready ", 0) != 0);
    if (!ready) return false;
    port = static_cast<std::uint16_t>(std::stoul(ready->substr(6, ready->find(' ', 6) - 6)));
    net::PeerAddr target = net::peer_addr_new(w_.key(Dev::A2));
    target.direct.push_back(net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), port));
    reach = reach_record_of(target);
    set_own_device_reach(*a1, w_.id(Dev::A2), *reach);
    return true;
  };
  // The host's own store, read between its runs.
  struct Stored {
    MailboxView mailbox;
    std::size_t ops_of_a1 = 0;
  };
  const auto read_host_store = [&]() -> std::optional<Stored> {
    auto st = store::open_store(dir, master.view());
    if (!st) return std::nullopt;
    auto state = open_mail_state(*st);
    auto log = sync::sync_state_load(*st, w_.id(Dev::A2));
    if (!state || !log) return std::nullopt;
    Stored out{view_of(state->mailbox), 0};
    for (const auto& [id, logged] : log->ops)
      out.ops_of_a1 += logged.op->replica() == w_.id(Dev::A1);
    return out;
  };

  // 1. The run that applies A1's batch ends in the kill.
  ASSERT_TRUE(start_host());
  auto pass = w_.handle().spawn("first_run", own_sync_pass(a1, w_.id(Dev::A2), reach));
  std::optional<std::string> line;
  do {
    line = host.read_line(30s);
  } while (line && *line != "killed in log flush");
  ASSERT_TRUE(line.has_value()) << "the host was not stopped in its log flush";
  ASSERT_TRUE(vantrel::testing::eventually([&] { return !host.running(); }));
  // QUIC has not noticed the dead process yet: the connection is closed here, as its idle
  // time-out would, which also ends the first run.
  if (auto dead = live_connection_for(*a1, {w_.key(Dev::A2)})) {
    w_.run(net::close_with_notice(*dead, 0));
  }
  auto first = w_.run(pass.join());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());

  // The mail commits were written, the log's flush was not.
  const auto killed = read_host_store();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->mailbox, on_a1_before);
  EXPECT_EQ(killed->ops_of_a1, 0u);

  // 2. Restarted on the same port without the pause point: the next run takes the batch again.
  std::ofstream(conf) << plain << "port " << port << "\n";
  ASSERT_TRUE(start_host());
  auto second = w_.run(own_sync_pass(a1, w_.id(Dev::A2), reach));
  ASSERT_TRUE(second.has_value()) << delivery_error_name(second.error());
  EXPECT_TRUE(second->all_accepted);
  EXPECT_GT(second->sent, 0u);  // the batch went again
  ASSERT_TRUE(host.write_line("quit"));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return !host.running(); }));

  const auto after = read_host_store();
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->ops_of_a1, 0u);             // this time the log kept A1's ops
  EXPECT_EQ(after->mailbox, killed->mailbox);  // the second application changed nothing
  EXPECT_EQ(view_on(Dev::A1), on_a1_before);   // nor did A2's ops on A1
  // Each change once: three items, one folder, one starred, one read, one item filed.
  const MailboxView& end = after->mailbox;
  ASSERT_EQ(end.items.size(), 3u);
  EXPECT_EQ(end.folders.size(), on_a1_before.folders.size());
  EXPECT_EQ(end.folders.size(), 1u);
  std::size_t starred = 0, read = 0, in_folder = 0;
  for (const auto& [id, item] : end.items) {
    starred += item.starred;
    read += item.read;
    in_folder += item.folder == proto::FolderRef::user(end.folders.begin()->first);
  }
  EXPECT_EQ(starred, 1u);
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(in_folder, 1u);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(conf, ec);
}

}  // namespace
}  // namespace vantrel::mail
