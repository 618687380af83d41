// Taking over a vanished own device's queued sends: the fan-out keys and reach records of the
// sync log, the claim listing, and handover rounds of Alice's second device on the world's
// engines (in-memory seam, manual time) deciding by when the claiming device and the hub were
// last seen.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/handover.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/fanout_claims.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_msg.hpp"
#include "vantrel/sync/sync_op.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using vantrel::testing::Dev;
using namespace std::chrono_literals;

proto::Id16 message_id(std::uint8_t n) { return proto::Id16{0x46, n}; }
proto::DeviceId device_id(std::uint8_t n) { return proto::DeviceId{0xD0, n}; }

ReachRecord reach(const proto::Id16& id, const std::string& address,
                  std::vector<proto::DeviceId> devices) {
  ReachRecord r;
  r.message_id = id;
  r.address = decltype(r.address)::copy(address).value();
  r.devices = decltype(r.devices)::from(std::move(devices)).value();
  return r;
}

// A fan-out value as `replica` recorded it at `time`.
void apply_path(sync::SyncState& state, const proto::DeviceId& replica, std::uint64_t time,
                std::uint32_t counter, const std::string& key, std::optional<proto::Bytes> value) {
  sync::change::PathValue change{sync::SyncText::copy(key).value(), std::nullopt};
  if (value) change.value = sync::sync_value_bytes(proto::ByteView(*value)).value();
  auto op = std::make_shared<const sync::SyncOp>(
      sync::SyncOp{sync::sync_op_new(replica, time, counter, change), {}});
  sync::sync_apply_op(state, op);
}

void apply_reach(sync::SyncState& state, const proto::DeviceId& replica, std::uint64_t time,
                 std::uint32_t index, const ReachRecord& record) {
  apply_path(state, replica, time, index, fanout_key(record.message_id, index),
             encode_reach_record(record).value());
}

// Files a sent message's record on another own device, as applying its synced sent copy does:
// the mailbox item, then the record stored as its content.
void file_sent_copy(DeliveryEngine& engine, proto::MessageRecord record) {
  auto state = engine.mail_state->lock_blocking();
  auto st = engine.store->lock_blocking();
  const proto::MailItem item =
      new_mail_item(record.content, record, record.time, {}, proto::MailOrigin::Sent);
  auto ref = mail_store_transaction(*st, [&](store::StoreTxn& txn) -> MailResult<MailStoreRef> {
    MailStoreRef r;
    auto own = store::txn_create_item(txn);
    if (!own) return std::unexpected(MailStoreError(own.error()));
    r.item = *own;
    if (auto written = insert_mail_item_row(txn, item, r); !written) {
      return std::unexpected(written.error());
    }
    return r;
  });
  ASSERT_TRUE(ref);
  mailbox_index_message(state->mailbox, item, *ref);
  auto stored = store_message_content(state->mailbox, *st, std::move(record));
  ASSERT_TRUE(stored && *stored);
}

// A sync state for the engine, loaded from its store.
void open_sync(DeliveryEngine& engine) {
  auto state = engine.mail_state->lock_blocking();
  auto st = engine.store->lock_blocking();
  state->sync.emplace(sync::sync_state_load(*st, engine.own_device).value());
}

TEST(FanoutKeys, KeysParseAsTheKeySpaceWritesAndReadsThem) {
  const proto::Id16 id = message_id(7);
  const std::string hex = proto::id16_to_hex(id);
  EXPECT_EQ(fanout_key(id, 12), "sync/fanout/" + hex + "/12");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string key;
    bool accepted;
  };
  const std::vector<Case> cases{
      {fanout_key(id, 0), true},
      {"sync/fanout/" + upper + "/3", true},
      {"sync/fanout/" + hex + "/+3", true},
      {"sync/fanout/" + hex + "/4294967295", true},
      {"sync/fanout/" + hex + "/4294967296", false},
      {"sync/fanout/" + hex + "/", false},
      {"sync/fanout/" + hex + "/+", false},
      {"sync/fanout/" + hex + "/-1", false},
      {"sync/fanout/" + hex + "/1/parent", false},
      {"sync/fanout/" + hex, false},
      {"sync/fanout/" + hex.substr(1) + "/1", false},
      {"sync/fanout/" + hex.substr(1) + "g/1", false},
      {"sync/hub/" + hex, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto parsed = parse_fanout_key(c.key);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (parsed) {
      EXPECT_EQ(*parsed, id);
    }
  }
}

TEST(FanoutKeys, ReachRecordsRoundTripAndBadOnesCountAsAbsent) {
  const ReachRecord good = reach(message_id(1), "bob", {device_id(1), device_id(2)});
  const auto bytes = encode_reach_record(good);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x00);  // version 0
  EXPECT_EQ(decode_reach_record(*bytes), good);

  // A repeated device is refused by the writer and by the reader.
  const ReachRecord twice = reach(message_id(1), "bob", {device_id(1), device_id(1)});
  EXPECT_FALSE(encode_reach_record(twice));
  auto twice_bytes = proto::encode_versioned(twice).value();

  auto other_version = *bytes;
  other_version[0] = 0x01;
  auto trailing = *bytes;
  trailing.push_back(0x00);
  // An address of 48 bytes and 17 devices, written by hand past the bounds.
  proto::Bytes long_address{0x00};
  long_address.insert(long_address.end(), good.message_id.begin(), good.message_id.end());
  long_address.push_back(48);
  long_address.insert(long_address.end(), 48, 'a');
  long_address.push_back(0);
  proto::Bytes many{0x00};
  many.insert(many.end(), good.message_id.begin(), good.message_id.end());
  many.push_back(3);
  many.insert(many.end(), {'b', 'o', 'b'});
  many.push_back(17);
  for (std::uint8_t i = 0; i < 17; ++i) {
    const auto d = device_id(i);
    many.insert(many.end(), d.begin(), d.end());
  }
  for (const auto& [name, b] :
       std::vector<std::pair<std::string, proto::Bytes>>{{"a device twice", twice_bytes},
                                                         {"version 1", other_version},
                                                         {"a trailing byte", trailing},
                                                         {"a 48-byte address", long_address},
                                                         {"17 devices", many},
                                                         {"nothing", {}}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode_reach_record(b));
  }
}

TEST(FanoutClaims, NewestClaimPerMessageOfWhatThisOutboxLacks) {
  MailState state;
  EXPECT_TRUE(list_fanout_claims(state).empty());  // no sync state
  state.sync.emplace();
  const proto::DeviceId first = device_id(1), second = device_id(2);
  const proto::Id16 m1 = message_id(1), m2 = message_id(2), queued = message_id(3),
                    removed = message_id(4), mixed = message_id(5);
  auto& log = *state.sync;
  // m1: two recipients claimed by the first device, the second recipient later by the second.
  apply_reach(log, first, 100, 0, reach(m1, "bob", {device_id(9)}));
  apply_reach(log, first, 100, 1, reach(m1, "carol", {}));
  apply_reach(log, second, 150, 1, reach(m1, "carol", {device_id(8)}));
  // m2: a recipient deleted (no more delivery needed), another still claimed.
  apply_reach(log, second, 200, 0, reach(m2, "bob", {}));
  apply_reach(log, first, 90, 1, reach(m2, "dave", {}));
  apply_path(log, second, 210, 7, fanout_key(m2, 0), std::nullopt);
  // Skipped: a message this outbox holds, one deleted from the log, a record naming another
  // message, a value that does not decode, a key that does not parse.
  apply_reach(log, first, 100, 0, reach(queued, "bob", {}));
  state.outbox[queued] = OutboxEntry{};
  apply_reach(log, first, 100, 0, reach(removed, "bob", {}));
  auto gone = std::make_shared<const sync::SyncOp>(
      sync::SyncOp{sync::sync_op_new(first, 300, 0, sync::change::ItemRemoved{removed}), {}});
  sync::sync_apply_op(log, gone);
  apply_path(log, first, 100, 0, fanout_key(mixed, 0),
             encode_reach_record(reach(m1, "bob", {})).value());
  apply_path(log, first, 100, 1, fanout_key(mixed, 1), proto::Bytes{0x00, 0x01});
  apply_path(log, first, 100, 2, "sync/fanout/" + proto::id16_to_hex(mixed) + "/x",
             encode_reach_record(reach(mixed, "bob", {})).value());
  apply_path(log, first, 100, 3, "sync/fanouts", proto::Bytes{0x00});

  const std::vector<FanoutClaim> claims = list_fanout_claims(state);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].item, m1);
  EXPECT_EQ(claims[0].device, second);
  EXPECT_EQ(claims[0].time, 150u);
  EXPECT_EQ(claims[0].claims, (std::vector<ReachRecord>{reach(m1, "bob", {device_id(9)}),
                                                        reach(m1, "carol", {device_id(8)})}));
  EXPECT_EQ(claims[1].item, m2);
  EXPECT_EQ(claims[1].device, first);
  EXPECT_EQ(claims[1].time, 90u);
  EXPECT_EQ(claims[1].claims, (std::vector<ReachRecord>{reach(m2, "dave", {})}));
}

// Alice's second device (an engine) with Alice's first device and Bob's two devices played by
// scripted peers; one runtime and wall clock on manual time.
class HandoverRunTest : public ::testing::Test {
 protected:
  static vantrel::testing::WorldOptions world_options() {
    vantrel::testing::WorldOptions o;
    o.transport = vantrel::testing::WorldOptions::Transport::Memory;
    o.scripted = {Dev::A1, Dev::B1, Dev::B2};
    o.accept = false;
    return o;
  }

  void SetUp() override { open_sync(*here()); }

  const EngineHandle& here() { return w_.engine(Dev::A2); }
  std::uint64_t now() { return engine_now(*here()); }
  const std::string& alice() { return w_.address(Dev::A1); }
  const std::string& bob() { return w_.address(Dev::B1); }

  // The sent copy of a message of Alice's, as this device holds it once synced.
  void hold_sent_copy(const proto::Id16& id, const std::vector<std::string>& to) {
    proto::MessageRecord record;
    record.message_id = id;
    record.sender_device = w_.id(Dev::A1);
    record.sender = decltype(record.sender)::copy(alice()).value();
    record.time = now();
    record.content.from = testing::mail_party(alice());
    std::vector<proto::MailParty> parties;
    for (const auto& t : to) parties.push_back(testing::mail_party(t));
    record.content.to = proto::MailPartyList::from(std::move(parties)).value();
    record.content.text_body = proto::MailBody::copy("sent from the first device").value();
    record.content.time = now();
    record.content_complete = true;
    record.read = true;
    file_sent_copy(*here(), std::move(record));
  }

  // A claim of `device` for the message's first recipient, `age` seconds old (dated ahead when
  // negative).
  void claim(const proto::Id16& id, const proto::DeviceId& device, std::int64_t age,
             std::vector<proto::DeviceId> reached = {}) {
    auto state = here()->mail_state->lock_blocking();
    const std::uint64_t time = now() - static_cast<std::uint64_t>(age);
    apply_reach(*state->sync, device, time, counter_++, reach(id, bob(), reached));
  }

  void seen(const proto::DeviceId& device, std::uint64_t ago) {
    auto& s = connection_state(*here());
    std::lock_guard lock(s.own_last_seen_mutex);
    s.own_last_seen[device] = now() - ago;
  }

  bool queued(const proto::Id16& id) {
    auto state = here()->mail_state->lock_blocking();
    return state->outbox.contains(id);
  }

  void round(HandoverHub hub = {}) { w_.run(handover_run(here(), hub)); }

  vantrel::testing::DeliveryWorld w_{world_options()};
  std::uint32_t counter_ = 0;
};

TEST_F(HandoverRunTest, AClaimOfAnUnseenDeviceIsTakenOnceTwoMinutesOld) {
  const proto::Id16 id = message_id(1);
  hold_sent_copy(id, {bob()});
  claim(id, w_.id(Dev::A1), 0, {w_.id(Dev::B1)});
  seen(w_.id(Dev::A1), 600);
  w_.advance(119s);
  round();
  EXPECT_FALSE(queued(id));
  w_.advance(1s);
  round();
  ASSERT_TRUE(queued(id));

  auto state = here()->mail_state->lock_blocking();
  const OutboxEntry& entry = state->outbox.at(id);
  ASSERT_EQ(entry.recipients.size(), 1u);
  EXPECT_EQ(entry.recipients[0].address.view(), bob());
  EXPECT_TRUE(std::holds_alternative<proto::RecipientWaiting>(entry.recipients[0].status));
  EXPECT_EQ(entry.record.expires_at, now() + EngineConfig{}.long_horizon.secs);
  // Bob's first device already had it from the other device: only the second gets a copy.
  ASSERT_EQ(entry.reaches.size(), 1u);
  EXPECT_EQ(entry.reaches[0].devices.items(), (std::vector<proto::DeviceId>{w_.id(Dev::B1)}));
  ASSERT_EQ(entry.recipients[0].devices.size(), 1u);
  EXPECT_EQ(entry.recipients[0].devices.items()[0].device_id, w_.id(Dev::B2));
  EXPECT_TRUE(entry.record.content_key);
}

TEST_F(HandoverRunTest, ClaimsTakenOrLeftByTheHubAndTheClaimingDevice) {
  const proto::DeviceId first = w_.id(Dev::A1), hub = device_id(0x0B);
  struct Case {
    std::string name;
    proto::DeviceId claimer;
    std::int64_t age;
    std::optional<std::uint64_t> claimer_seen_ago, hub_seen_ago;
    bool hub_flag;
    bool taken;
  };
  const std::vector<Case> cases{
      {"own claim, hub flag set", w_.id(Dev::A2), 600, std::nullopt, std::nullopt, true, false},
      {"device seen 60 s ago", first, 600, 60, std::nullopt, false, false},
      {"never seen, 120 s old", first, 120, std::nullopt, std::nullopt, false, true},
      {"never seen, dated 500 s ahead", first, -500, std::nullopt, std::nullopt, false, false},
      {"120 s old, the hub seen 30 s ago", first, 120, 600, 30, false, false},
      {"120 s old, the hub seen 121 s ago", first, 120, 600, 121, false, true},
      {"hub flag set, device seen now", first, 0, 0, 0, true, true},
      {"hub flag set, young claim", first, 1, 600, 0, true, true},
  };
  std::uint8_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const proto::Id16 id = message_id(++n);
    hold_sent_copy(id, {bob()});
    claim(id, c.claimer, c.age);
    {
      auto& s = connection_state(*here());
      std::lock_guard lock(s.own_last_seen_mutex);
      s.own_last_seen.clear();
    }
    if (c.claimer_seen_ago) seen(c.claimer, *c.claimer_seen_ago);
    if (c.hub_seen_ago) seen(hub, *c.hub_seen_ago);
    round(HandoverHub{c.hub_flag, hub});
    EXPECT_EQ(queued(id), c.taken);
    // Take what is left over out of later rounds.
    auto state = here()->mail_state->lock_blocking();
    apply_path(*state->sync, first, now() + 1, counter_++, fanout_key(id, 0), std::nullopt);
  }
}

TEST_F(HandoverRunTest, NothingIsTakenForANonContactOrAMessageNotHeld) {
  const proto::Id16 with_stranger = message_id(1), not_held = message_id(2), plain = message_id(3);
  hold_sent_copy(with_stranger, {bob(), "carol.1234-1234-1234"});
  claim(with_stranger, w_.id(Dev::A1), 600);
  claim(not_held, w_.id(Dev::A1), 600);
  hold_sent_copy(plain, {bob()});
  claim(plain, w_.id(Dev::A1), 600);
  round();
  EXPECT_FALSE(queued(with_stranger));
  EXPECT_FALSE(queued(not_held));
  EXPECT_TRUE(queued(plain));  // the claims before it did not end the round
  // A second round finds the taken message in this outbox and does not queue it twice.
  round();
  auto state = here()->mail_state->lock_blocking();
  EXPECT_EQ(state->outbox.size(), 1u);
}

TEST_F(HandoverRunTest, TheHubAndItsFlagAreReadFromTheAutosyncRecord) {
  auto set_hub = [&](std::optional<proto::DeviceId> device, bool flag) {
    AutosyncRecord record;
    record.hub.device = device;
    record.hub_flag = flag;
    set_autosync_state(*here(), record);
  };
  EXPECT_FALSE(handover_hub(*here()).other_hub);
  set_hub(w_.id(Dev::A2), false);
  EXPECT_FALSE(handover_hub(*here()).other_hub);  // this device is no other hub
  set_hub(w_.id(Dev::A1), false);
  EXPECT_EQ(handover_hub(*here()).other_hub, w_.id(Dev::A1));
  EXPECT_FALSE(handover_hub(*here()).hub_flag);

  // Seen 30 s ago, the hub holds a two-minute-old claim back; seen 121 s ago it does not.
  const proto::Id16 held_back = message_id(1), flagged = message_id(2);
  hold_sent_copy(held_back, {bob()});
  claim(held_back, device_id(0x0C), 120);
  seen(w_.id(Dev::A1), 30);
  w_.run(handover_run(here()));
  EXPECT_FALSE(queued(held_back));
  seen(w_.id(Dev::A1), 121);
  w_.run(handover_run(here()));
  EXPECT_TRUE(queued(held_back));

  // The flag set takes a fresh claim of a device seen now.
  hold_sent_copy(flagged, {bob()});
  claim(flagged, device_id(0x0C), 0);
  seen(device_id(0x0C), 0);
  set_hub(w_.id(Dev::A1), true);
  EXPECT_TRUE(handover_hub(*here()).hub_flag);
  w_.run(handover_run(here()));
  EXPECT_TRUE(queued(flagged));
}

// A1 queues a message to Bob and claims its fan-out; the claim reaches A2 by a sync run; A1 goes
// away before sending. Once A1 has been gone for more than two minutes A2's handover round takes
// the message over and both of Bob's devices receive it; when A1 comes back and sends its own
// copy, Bob still holds one message.
TEST(HandoverE2e, ASecondDeviceTakesOverAndBobHoldsOneMessage) {
  vantrel::testing::WorldOptions options;
  options.inbound_exchange = true;
  vantrel::testing::DeliveryWorld w(options);
  const EngineHandle a1 = w.engine(Dev::A1), a2 = w.engine(Dev::A2);
  open_sync(*a1);
  open_sync(*a2);
  const std::string alice = w.address(Dev::A1), bob = w.address(Dev::B1);

  crypto::OutgoingMessage m;
  m.content.from = testing::mail_party(alice);
  m.content.to = proto::MailPartyList::from({testing::mail_party(bob)}).value();
  m.content.text_body = proto::MailBody::copy("queued on the first device").value();
  auto queued = w.run(enqueue_outgoing_message(a1, std::move(m), {}, std::nullopt, alice));
  ASSERT_TRUE(queued) << delivery_error_name(queued.error());
  const proto::Id16 id = *queued;

  // A1 claims the fan-out of each recipient in its sync log, as its change recorder does, and
  // its sent record is what A2 files from the synced sent copy.
  proto::MessageRecord sent;
  {
    auto state = a1->mail_state->lock_blocking();
    auto st = a1->store->lock_blocking();
    const OutboxEntry& entry = state->outbox.at(id);
    const auto signer = sync::signer_of(w.keys(Dev::A1)->identity);
    for (const auto& r : entry.recipients) {
      const ReachRecord record = reach(id, std::string(r.address.view()), {});
      const std::string key = fanout_key(id, r.index);
      auto value = encode_reach_record(record).value();
      auto op = sync::sync_set_named(*state->sync, kFanoutPrefix,
                                     std::string_view(key).substr(kFanoutPrefix.size()),
                                     proto::ByteView(value), engine_now(*a1), signer);
      ASSERT_TRUE(op && *op);
    }
    ASSERT_TRUE(sync::sync_state_flush(*st, *state->sync));
    sent = load_sent_record(*st, id).value().value();
  }
  // The claim reaches A2's sync log by a sync run; then A1 goes away.
  install_own_exchange(*a1);
  auto run = w.run(own_sync_pass(a2, w.id(Dev::A1), w.reach(Dev::A1)));
  ASSERT_TRUE(run) << delivery_error_name(run.error());
  EXPECT_EQ(run->accepted, 1u);
  const auto to_a1 = live_connection_for(*a2, {w.key(Dev::A1)});
  ASSERT_TRUE(to_a1);
  w.run(net::close_with_notice(*to_a1, 0));
  file_sent_copy(*a2, sent);

  // A2 knows where Bob's devices are and sends with the send path.
  for (Dev d : {Dev::B2, Dev::B1}) {
    note_announced_reach(*a2, bob, w.reach(d));
    note_reached_reach(*a2, bob, w.key(d), w.reach(d));
  }
  install_send_pass(*a2);

  w.run(handover_run(a2));
  auto held = [&](Dev d) {
    auto state = w.engine(d)->mail_state->lock_blocking();
    return mailbox_find(state->mailbox, id) != nullptr;
  };
  EXPECT_FALSE(held(Dev::B1));  // the claim is fresh
  {
    auto state = a2->mail_state->lock_blocking();
    EXPECT_FALSE(state->outbox.contains(id));
  }

  // A1 was last seen when the sync run ended: 120 s later it still counts as present.
  w.advance(120s);
  w.run(handover_run(a2));
  {
    auto state = a2->mail_state->lock_blocking();
    EXPECT_FALSE(state->outbox.contains(id));
  }
  w.advance(1s);
  w.run(handover_run(a2));
  auto delivered = [&](const EngineHandle& e) {
    auto state = e->mail_state->lock_blocking();
    const auto it = state->outbox.find(id);
    return it != state->outbox.end() &&
           std::holds_alternative<proto::RecipientDelivered>(it->second.recipients.at(0).status) &&
           it->second.reaches.at(0).done;
  };
  ASSERT_TRUE(vantrel::testing::eventually([&] { return delivered(a2); }));
  EXPECT_TRUE(held(Dev::B1));
  EXPECT_TRUE(held(Dev::B2));

  // A1 comes back and sends the copy it still holds.
  for (Dev d : {Dev::B2, Dev::B1}) {
    note_announced_reach(*a1, bob, w.reach(d));
    note_reached_reach(*a1, bob, w.key(d), w.reach(d));
  }
  auto again = w.run(send_queued(a1, bob));
  EXPECT_TRUE(again) << delivery_error_name(again.error());
  EXPECT_TRUE(delivered(a1));
  for (Dev d : {Dev::B1, Dev::B2}) {
    auto state = w.engine(d)->mail_state->lock_blocking();
    std::size_t items = 0;
    for (const auto& shard : state->mailbox.shards) items += shard->size();
    EXPECT_EQ(items, 1u) << vantrel::testing::dev_name(d);
  }
}

}  // namespace
}  // namespace vantrel::mail
