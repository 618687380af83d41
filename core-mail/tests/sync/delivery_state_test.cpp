/*
 * Checks how the delivery state of the outbox turns into sync changes, and how cancels and retries
 * of other devices act on that outbox. A test seals and queues a message, edits its entry as a
 * delivery would, and records; what comes back is the difference from the log: the sent copy, a
 * status per recipient and the devices reached. Ops planted in the log beforehand play the other
 * device. The last two tests leave out the general recording and drive the recipient actions
 * directly, first those that arrive, then those made here.
 */
#include "vantrel/mail/sync/delivery_state.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "support/sync_fixture.hpp"
#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/sync/recipient_actions.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::mail {
namespace {

using testing::changes_of;
using testing::id_of;
using testing::path_key_of;
namespace change = sync::change;

constexpr std::string_view kBob = "bob@example.org";
constexpr std::string_view kCarol = "carol@example.org";

proto::MailParty party_of(std::string_view user) {
  proto::MailParty p;
  p.user_id = proto::BoundedString<47>::copy(user).value();
  return p;
}

class SyncDeliveryStateTest : public testing::SyncedMailTest {
 protected:
  // Seals a message from this device to `to` and queues it; answers its id.
  Id16 queue(std::uint8_t n, std::vector<std::string_view> to, bool attachment = false) {
    crypto::OutgoingMessage m;
    m.content.from = party_of("alice@example.org");
    std::vector<proto::MailParty> parties;
    for (auto t : to) parties.push_back(party_of(t));
    m.content.to = proto::MailPartyList::from(std::move(parties)).value();
    m.content.text_body = proto::MailBody::copy("hello").value();
    m.content.time = testing::kSyncNow;
    // The tests need only the presence of a reference, so one chunk is enough and no file content
    // is supplied.
    if (attachment) {
      proto::AttachmentRef a;
      a.name = proto::BoundedString<proto::kAttachmentNameMaxLen>::copy("a.txt").value();
      a.size = 10;
      a.chunks = decltype(a.chunks)::from({proto::Digest32{}}).value();
      m.content.attachments = proto::AttachmentRefList::from({a}).value();
    }
    // The id follows from n alone, so a test can name a message before it is queued.
    const Id16 id = id_of(n, 0x99);
    auto sealed =
        crypto::seal_message_content(std::move(m), testing::own_keys()->identity, own, id);
    EXPECT_TRUE(sealed.has_value());
    std::vector<QueuedRecipient> rs;
    for (auto t : to) rs.push_back({std::string(t), {}, 0});
    auto queued =
        queue_outbox_message(mail.outbox, st(), *sealed, rs, {}, testing::kSyncNow, 86400);
    EXPECT_TRUE(queued.has_value());
    return id;
  }
  // Status and delivered_to hold just the latest delivery, while the reach gathers every device.
  // Its list takes at most 16 ids, so one recipient cannot be given more than that here.
  void deliver(const Id16& id, std::size_t i, std::uint8_t device, std::uint64_t at) {
    OutboxEntry& e = mail.outbox.at(id);
    e.recipients[i].status = proto::RecipientDelivered{at};
    e.recipients[i].delivered_to = id_of(device, 0xDE);
    std::vector<Id16> devices = e.reaches[i].devices.items();
    devices.push_back(id_of(device, 0xDE));
    e.reaches[i].devices = proto::BoundedList<Id16, 16>::from(devices).value();
  }
  // An op of another own device, merged as a remote one would be.
  void from_other_device(sync::SyncChange c) {
    static std::uint32_t counter = 0;
    auto op = std::make_shared<sync::SyncOp>();
    op->body =
        sync::sync_op_new(id_of(0xEE, 0xEE), testing::kSyncNow + 100, counter++, std::move(c));
    // Merged straight into the log, so the next recording compares against it; the outbox itself
    // is not touched.
    sync::sync_apply_op(log(), op);
  }
  // The key is built for index 0, so this is always the reach of the message's first recipient.
  static sync::SyncChange reach_value(const Id16& id, std::string_view address,
                                      std::vector<proto::DeviceId> devices) {
    ReachRecord r;
    r.message_id = id;
    r.address = proto::BoundedString<kReachAddressMax>::copy(address).value();
    r.devices = proto::BoundedList<proto::DeviceId, kReachDevicesMax>::from(devices).value();
    return change::PathValue{sync::SyncText::copy(fanout_key(id, 0)).value(),
                             sync::sync_value_bytes(encode_reach_record(r).value()).value()};
  }
  // Answers nullopt for a removed key as well as for bytes that do not decode.
  static std::optional<ReachRecord> reach_of(const sync::SyncChange& c) {
    const auto& v = std::get<change::PathValue>(c).value;
    return v ? decode_reach_record(v->view()) : std::nullopt;
  }
};

TEST_F(SyncDeliveryStateTest, OneCopyThenOneStatusPerRecipient) {
  const Id16 id = queue(0x10, {kBob, kCarol});
  auto first = record();
  auto copies = changes_of<change::SentCopy>(first);
  ASSERT_EQ(copies.size(), 1u);
  auto copy = decode_sent_copy(copies[0].value.view());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->content.text_body.view(), "hello");
  ASSERT_EQ(copy->entries.size(), 2u);
  // The copy keeps the recipients in the order they were queued, so carol is second.
  EXPECT_EQ(copy->entries.items()[1].address, kCarol);
  EXPECT_EQ(changes_of<change::PathValue>(first).size(), 2u);  // an empty reach per recipient

  deliver(id, 0, 0xB0, 111);
  // Carol's status and device are set by hand, without deliver(), so her reach stays as recorded.
  // She then yields a status but no path change, while bob yields both.
  mail.outbox.at(id).recipients[1].status = proto::RecipientRead{222};
  mail.outbox.at(id).recipients[1].delivered_to = id_of(0xC0, 0xDE);
  auto second = record();
  auto statuses = changes_of<change::RecipientStatus>(second);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].recipient.view(), kBob);
  EXPECT_EQ(statuses[0].at, 111u);
  EXPECT_EQ(statuses[1].device_id, id_of(0xC0, 0xDE));
  EXPECT_EQ(statuses[1].at, 222u);
  EXPECT_TRUE(changes_of<change::SentCopy>(second).empty());
  auto reaches = changes_of<change::PathValue>(second);
  ASSERT_EQ(reaches.size(), 1u);  // bob's reach grew; carol's did not change
  EXPECT_EQ(reach_of(reaches[0])->devices.items(),
            (std::vector<proto::DeviceId>{id_of(0xB0, 0xDE)}));
  // The log now holds all of this, so the unchanged outbox yields nothing more.
  EXPECT_TRUE(record().empty());
}

TEST_F(SyncDeliveryStateTest, MessageNotSentHereDeletesItsReachKey) {
  const Id16 id = id_of(0x20, 0x99);
  // A copy from another device already in the log marks the message as sent there. It has to be
  // planted before the recording, which would otherwise write this device's own copy.
  from_other_device(change::SentCopy{id, sync::sync_value_bytes(proto::Bytes{1}).value()});
  from_other_device(reach_value(id, kBob, {id_of(1)}));
  // Queued with the same n, hence under the same id as the planted ops.
  ASSERT_EQ(queue(0x20, {kBob}), id);
  auto got = record();
  // The removal is the only change: this device adds neither a copy nor a status for a message
  // that another one sent.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(path_key_of(got[0]), fanout_key(id, 0));
  EXPECT_FALSE(std::get<change::PathValue>(got[0]).value.has_value());
}

TEST_F(SyncDeliveryStateTest, ReachIsAUnionCutToTheSixteenSmallest) {
  const Id16 id = queue(0x30, {kBob});
  // Takes the copy and the empty reach out of the way, so that the later recording shows only the
  // merged reach.
  ASSERT_FALSE(record().empty());
  std::vector<proto::DeviceId> stored, all;
  for (std::uint8_t i = 0; i < 10; ++i) stored.push_back(id_of(0x80 + i, 1));
  from_other_device(reach_value(id, kBob, stored));
  for (std::uint8_t i = 0; i < 10; ++i) deliver(id, 0, 0x10 + i, 5);
  for (std::uint8_t i = 0; i < 10; ++i) all.push_back(id_of(0x10 + i, 0xDE));
  // Ten delivered devices, 0x10 to 0x19, and ten stored ones, 0x80 to 0x89, make a union of 20.
  // The 16 smallest are all ten delivered ones and the first six stored, up to 0x85.
  all.insert(all.end(), stored.begin(), stored.begin() + 6);
  auto got = changes_of<change::PathValue>(record());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(reach_of(got[0])->devices.items(), all);
}

TEST_F(SyncDeliveryStateTest, AttachmentMeansNoCopyButStatusesAndReach) {
  const Id16 id = queue(0x40, {kBob}, true);
  auto first = record();
  // Only the copy is left out for a message with an attachment. The reach is written at once, and
  // a delivery later adds a status and a new reach as for other messages.
  EXPECT_TRUE(changes_of<change::SentCopy>(first).empty());
  EXPECT_EQ(changes_of<change::PathValue>(first).size(), 1u);
  deliver(id, 0, 0xB0, 7);
  auto second = record();
  EXPECT_EQ(changes_of<change::RecipientStatus>(second).size(), 1u);
  EXPECT_EQ(changes_of<change::PathValue>(second).size(), 1u);
}

// Another device's cancels and retries on this outbox, one op at a time in order: each row says
// what the op is and what it leaves of bob's and carol's states (by their place in the variant).
TEST_F(SyncDeliveryStateTest, RecipientActionsOfAnotherDevice) {
  const Id16 id = queue(0x50, {kBob, kCarol});
  const Id16 other = id_of(0x51, 0x99);
  constexpr auto kCancel = static_cast<std::uint8_t>(RecipientActionKind::Cancelled);
  constexpr auto kRetry = static_cast<std::uint8_t>(RecipientActionKind::Retried);
  constexpr std::uint64_t kNow = testing::kSyncNow + 50;
  // Positions in the recipient status variant: waiting, expired and cancelled. Reordering its
  // alternatives means changing these numbers.
  constexpr std::size_t W = 0, E = 4, C = 5;
  auto value = [](std::uint8_t kind, std::uint64_t until) {
    return proto::encode_versioned(SyncedRecipientAction{kind, until}).value();
  };
  struct Case {
    const char* what;
    std::string key;
    proto::Bytes value;
    std::vector<std::size_t> states;  // bob, carol afterwards
    std::vector<std::size_t> told;    // the status events, in order
    std::vector<std::string> retried;
  };
  // All rows act on the same outbox, so their order matters. The first five must be ignored and
  // leave both recipients waiting; once carol is cancelled, each later row expects her to stay so.
  // Her repeated cancel changes no state and so tells nothing, and bob's retry has no effect
  // because he has not expired.
  const std::vector<Case> cases = {
      {"an undecodable value", recipient_action_key(id, kCarol), {0x00, 0xFF}, {W, W}, {}, {}},
      {"an unknown kind", recipient_action_key(id, kCarol), value(7, 0), {W, W}, {}, {}},
      {"another message", recipient_action_key(other, kCarol), value(kCancel, 0), {W, W}, {}, {}},
      {"no such recipient",
       recipient_action_key(id, "dan@example.org"),
       value(kCancel, 0),
       {W, W},
       {},
       {}},
      {"a key of another form", fanout_key(id, 1), value(kCancel, 0), {W, W}, {}, {}},
      {"carol cancelled", recipient_action_key(id, kCarol), value(kCancel, 0), {W, C}, {C}, {}},
      {"carol cancelled again",
       recipient_action_key(id, kCarol),
       value(kCancel, 0),
       {W, C},
       {},
       {}},
      {"bob retried while waiting",
       recipient_action_key(id, kBob),
       value(kRetry, kNow + 9),
       {W, C},
       {},
       {}},
  };
  // Every op has the same device and the time kNow, so the counter keeps them distinct.
  std::uint32_t counter = 0;
  auto op_of = [&](const std::string& key, const proto::Bytes& v) {
    auto op = std::make_shared<sync::SyncOp>();
    op->body = sync::sync_op_new(
        id_of(0xEE, 0xEE), kNow, counter++,
        change::PathValue{sync::SyncText::copy(key).value(), sync::sync_value_bytes(v).value()});
    return sync::SyncOpRef(op);
  };
  auto states = [&] {
    std::vector<std::size_t> out;
    for (const auto& r : mail.outbox.at(id).recipients) out.push_back(r.status.index());
    return out;
  };
  auto run = [&](const Case& c) {
    const std::vector<sync::SyncOpRef> ops{op_of(c.key, c.value)};
    // Made anew for each op, so the events and retried addresses compared below belong to that op
    // alone.
    RecipientActionsApplied applied;
    apply_recipient_actions(st(), mail.outbox, log(), ops, kNow, applied);
    std::vector<std::size_t> told;
    for (const auto& e : applied.statuses) told.push_back(e.status.index());
    EXPECT_EQ(states(), c.states) << c.what;
    EXPECT_EQ(told, c.told) << c.what;
    EXPECT_EQ(applied.retried, c.retried) << c.what;
  };
  for (const Case& c : cases) run(c);

  // Bob's time runs out here: a retry whose time is already past is not taken, a later one is.
  ASSERT_TRUE(outbox_expire_due(mail.outbox, st(), kNow + 86'400 * 2).has_value());
  // Only bob, who was still waiting, expires; carol's cancel is final and is not overwritten.
  ASSERT_EQ(states(), (std::vector<std::size_t>{E, C}));
  // The limit is exclusive: a retry valid until exactly kNow is already past and leaves bob
  // expired.
  run({"bob retried until now",
       recipient_action_key(id, kBob),
       value(kRetry, kNow),
       {E, C},
       {},
       {}});
  run({"bob retried",
       recipient_action_key(id, kBob),
       value(kRetry, kNow + 600),
       {W, C},
       {W},
       {std::string(kBob)}});
  // The message takes its new end from the op, here kNow + 600, and not from a fresh full period
  // counted from now.
  EXPECT_EQ(mail.outbox.at(id).record.expires_at, kNow + 600);
  // Its time lies ahead, so the time is not what stops it: a retry revives an expired recipient
  // but not a cancelled one.
  run({"carol retried after her cancel",
       recipient_action_key(id, kCarol),
       value(kRetry, kNow + 9),
       {W, C},
       {},
       {}});
}

// This device's own cancels are recorded once per recipient; the same action again records
// nothing, and the log answers it back.
TEST_F(SyncDeliveryStateTest, RecipientActionsRecordedHere) {
  const Id16 id = queue(0x60, {kBob, kCarol});
  // Records the copy and the reaches first, so the log already knows the message when the actions
  // are added.
  ASSERT_FALSE(record().empty());
  const SyncedRecipientAction cancel{static_cast<std::uint8_t>(RecipientActionKind::Cancelled), 0};
  const std::vector<std::string> both{std::string(kBob), std::string(kCarol)};
  auto first = record_recipient_actions(mail, st(), id, both, cancel, testing::kSyncNow);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 2u);
  // The later time alone does not make a new op. The log already holds the same action for both
  // recipients, so the count of newly recorded ones is 0.
  auto again = record_recipient_actions(mail, st(), id, both, cancel, testing::kSyncNow + 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(synced_recipient_action(log(), id, kCarol), std::optional(cancel));
  EXPECT_FALSE(synced_recipient_action(log(), id, "dan@example.org").has_value());
  // Building a key and parsing it must give back the same id and address.
  EXPECT_EQ(parse_recipient_action_key(recipient_action_key(id, kBob)),
            (std::optional<std::pair<Id16, std::string_view>>({id, kBob})));
  // Each key breaks the form in one place: nothing after the prefix, another kind of key, an id
  // that is too long, and an empty address. In the third, 47 characters are the 15 of
  // sync/recipient/ and the 32 hex digits of the id, so the x stands where the slash belongs.
  for (std::string bad : {std::string("sync/recipient/"), fanout_key(id, 0),
                          recipient_action_key(id, kBob).substr(0, 47) + "x/" + "bob",
                          std::string(kRecipientActionPrefix) + proto::id16_to_hex(id) + "/"}) {
    EXPECT_FALSE(parse_recipient_action_key(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vantrel::mail
