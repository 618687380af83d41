// Archive notices and the pending outgoing frames over a real store: replacement rules, the
// peer gather (bytewise addresses, receipts going with their message), the card targets, the
// conditional removal, the delete request's checks and the re-signing after a restore.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>

#include "support/contact_builders.hpp"
#include "support/job_fixture.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/mail/store/pending_frames.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;

// Both 32-byte parts are fixed fills, so a seed names a key a test can build again: identity(1)
// uses bytes 0x01 and 0x02, identity(2) uses 0x02 and 0x03. Neighbouring seeds still differ in
// both parts.
crypto::IdentityKey identity(std::uint8_t seed) {
  std::array<std::uint8_t, 32> a{}, b{};
  a.fill(seed);
  b.fill(static_cast<std::uint8_t>(seed + 1));
  return crypto::identity_key_from_parts(a, b);
}

// keep_days serves as a label in these tests: it shows which of several notices from one sender
// ended up in the row. received_at is one past issued_at.
proto::ArchiveNoticeIn notice_in(const std::string& from, std::uint64_t issued_at,
                                 std::uint32_t keep_days = 30) {
  proto::ArchiveNoticeIn n;
  n.from = address_text(from);
  n.org_name = *decltype(n.org_name)::from("Org");
  n.archived = true;
  n.keep_days = keep_days;
  n.issued_at = issued_at;
  n.received_at = issued_at + 1;
  return n;
}

// The device number goes into both peer_device and keep_days, so notices made for different
// devices also differ in their content.
proto::ArchiveNoticeOut notice_out(const std::string& peer, std::uint8_t device) {
  proto::ArchiveNoticeOut n;
  n.peer = address_text(peer);
  n.peer_device = id_of(device);
  n.notice.keep_days = device;
  return n;
}

// Two devices are involved: target is the recipient's device the frame is meant for, signer is the
// device named inside the signed request. The stamp becomes the request's issued_at. The signing
// result is dereferenced unchecked, so a failure to sign is not reported as a test failure of its
// own.
proto::PendingDelete pending_delete(const std::string& to, const Id16& msg, std::uint8_t target,
                                    const crypto::IdentityKey& key, const Id16& signer,
                                    std::uint64_t stamp) {
  proto::PendingDelete d;
  d.recipient = address_text(to);
  d.target_device = id_of(target);
  d.request = *crypto::sign_delete_request(key, msg, signer, stamp);
  return d;
}

class PendingFramesTest : public MailJobTest {
 protected:
  // A listing that fails gives SIZE_MAX rather than 0, so the checks for an empty table cannot
  // pass because of a store error.
  std::size_t rows_of(std::string_view table) {
    auto ids = store::store_list_row_ids(st(), table);
    return ids ? ids->size() : SIZE_MAX;
  }
};

TEST_F(PendingFramesTest, ReceivedNoticesKeepTheLatestPerSender) {
  const std::string bob = address_of("bob", 1);
  // The row id comes from the sender's address alone, which is why all four notices below compete
  // for one row.
  const auto row = archive_notice_in_row_id(bob);
  const auto item = *load_mail_state(st());
  // The dereference takes the put's success for granted; the bool inside says whether the notice
  // was stored. Issue times 100, 100, 99, 101 answer true, false, false, true: only a strictly
  // later one replaces, so keep_days ends at 4.
  EXPECT_TRUE(*put_archive_notice_in(st(), row, notice_in(bob, 100, 1), item));
  // Another device of bob, issued at the same time: not stored.
  EXPECT_FALSE(*put_archive_notice_in(st(), row, notice_in(bob, 100, 2), item));
  EXPECT_FALSE(*put_archive_notice_in(st(), row, notice_in(bob, 99, 3), item));
  EXPECT_TRUE(*put_archive_notice_in(st(), row, notice_in(bob, 101, 4), item));
  auto list = list_archive_notices_in(st());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().keep_days, 4u);
}

TEST_F(PendingFramesTest, ReceivedNoticesListByAddressBytesPrefixFirst) {
  const auto item = *load_mail_state(st());
  // The addresses go in unsorted, so the order checked below has to come from the listing and not
  // from the insertion.
  for (const std::string from : {"abc.x", "ab.x", "ab", "b"}) {
    ASSERT_TRUE(
        put_archive_notice_in(st(), archive_notice_in_row_id(from), notice_in(from, 1), item));
  }
  auto list = list_archive_notices_in(st());
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& n : *list) order.emplace_back(n.from.view());
  // A prefix sorts before its extensions, so "ab" is first; then '.' (0x2E) is below 'c' (0x63),
  // which puts "ab.x" before "abc.x".
  EXPECT_EQ(order, (std::vector<std::string>{"ab", "ab.x", "abc.x", "b"}));
}

TEST_F(PendingFramesTest, NoticesAndMetaAreWrittenTogether) {
  const std::vector<proto::ArchiveNoticeOut> notices{notice_out("p.a", 1), notice_out("p.a", 2)};
  ArchiveMeta meta;
  // An entry here makes meta differ from a default one, so the comparison after the successful
  // write cannot pass on a meta that was never stored.
  meta.notified.push_back({"p.a", id_of(1), true});
  ASSERT_TRUE(load_mail_state(st()));
  // A failure of the meta's write rolls the notices back.
  ASSERT_EQ(
      sqlite3_exec(st().connection.handle(),
                   "CREATE TEMP TRIGGER fail_meta BEFORE INSERT ON sealed_row "
                   "WHEN NEW.tbl = 'archive_meta' BEGIN SELECT RAISE(ABORT, 'injected'); END;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The trigger aborts only the insert of the archive_meta row and does not touch the notices' own
  // inserts. Zero notice rows therefore shows that they share the meta's transaction.
  EXPECT_FALSE(put_archive_notices_out(st(), notices, meta));
  EXPECT_EQ(rows_of(tables::kArchiveNoticeOut.name), 0u);
  ASSERT_EQ(
      sqlite3_exec(st().connection.handle(), "DROP TRIGGER fail_meta;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  ASSERT_TRUE(put_archive_notices_out(st(), notices, meta));
  EXPECT_EQ(*load_archive_meta(st()), meta);
  // A newer notice for one device replaces its row.
  auto newer = notices;
  newer[0].notice.keep_days = 77;
  // Only device 1's notice is passed. The write replaces that row and leaves device 2's alone, so
  // two rows remain: the call adds to the stored set and does not define it.
  ASSERT_TRUE(put_archive_notices_out(st(), std::span(newer).first(1), meta));
  auto out = list_archive_notices_out(st());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  // The list comes in ascending row id order. Which device's id is lower is not assumed, so the
  // check for 77 accepts either position.
  EXPECT_EQ(out->at(0).first < out->at(1).first, true);
  const bool replaced =
      out->at(0).second.notice.keep_days == 77 || out->at(1).second.notice.keep_days == 77;
  EXPECT_TRUE(replaced);
}

TEST_F(PendingFramesTest, ReceiptsReplaceAndGoWithTheirMessage) {
  const std::string bob = address_of("bob", 1);
  const auto content = content_row_id(id_of(0xB0), id_of(0x11));
  proto::PendingReceipt first{address_text(bob), id_of(0xB0), {}};
  first.receipt.message_id = id_of(0x11);
  auto second = first;
  // Peer, device and message stay the same and only the kind changes, so the second receipt lands
  // on the first one's row and Read is what remains.
  second.receipt.kind = proto::ReceiptKind::Read;
  // Without the inbox row: NotFound, nothing written.
  auto missing = queue_receipt_row(st(), content, first);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), MailStoreError(store::StoreError::not_found()));
  // The row only has to exist for the receipt to be accepted, so a single byte is enough as its
  // body. The returned item is kept because deleting it later is how the message is removed.
  const auto message_item = write_rows({{tables::kInbox.name, content, Bytes{0}}});
  ASSERT_TRUE(queue_receipt_row(st(), content, first));
  ASSERT_TRUE(queue_receipt_row(st(), content, second));
  auto receipts = load_pending_receipts(st());
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ(receipts->front().second, second);

  // Once the jobs are started, the test reaches the store through jobs and with_store and no
  // longer through st().
  start_jobs();
  auto gathered = await(gather_peer_pending_job(ctx_, bob));
  ASSERT_TRUE(gathered.outcome);
  EXPECT_EQ(gathered.outcome->receipts.size(), 1u);
  // The receipt is not named here. Deleting the message's item is enough for the next gather to
  // come back without it.
  with_store([&](store::Store& s) {
    const std::array items{message_item};
    return store::delete_items(s, items);
  });
  gathered = await(gather_peer_pending_job(ctx_, bob));
  ASSERT_TRUE(gathered.outcome);
  EXPECT_TRUE(gathered.outcome->receipts.empty());
}

TEST_F(PendingFramesTest, GatherComparesAddressesByteForByte) {
  const std::string bob = address_of("bob", 1);
  std::string upper = bob;
  // The two addresses now differ only in the case of one letter, which a comparison that folds
  // case would treat as equal.
  upper[0] = 'B';
  const auto key = identity(1);
  const std::vector<proto::PendingDelete> deletes{pending_delete(bob, id_of(1), 1, key, own_, 5),
                                                  pending_delete(upper, id_of(2), 1, key, own_, 5)};
  ASSERT_TRUE(queue_delete_notices(st(), deletes));
  ASSERT_TRUE(
      put_archive_notices_out(st(), std::array{notice_out(upper, 3), notice_out(bob, 4)}, {}));
  proto::PendingIntroduction intro;
  // The only introduction is for the other spelling, so the gather for bob must return none, while
  // deletes and notices must each return one of two.
  intro.peer = address_text(upper);
  ASSERT_TRUE(queue_introduction_row(st(), intro));
  start_jobs();
  auto g = await(gather_peer_pending_job(ctx_, bob));
  ASSERT_TRUE(g.outcome);
  ASSERT_EQ(g.outcome->deletes.size(), 1u);
  EXPECT_EQ(g.outcome->deletes[0].second, deletes[0]);
  ASSERT_EQ(g.outcome->archive_notices.size(), 1u);
  EXPECT_EQ(g.outcome->archive_notices[0].second.peer_device, id_of(4));
  EXPECT_TRUE(g.outcome->introductions.empty());
  EXPECT_FALSE(g.outcome->card_due);
  // Removal after sending; a second removal finds nothing.
  EXPECT_TRUE(*await(remove_pending_delete_job(ctx_, g.outcome->deletes[0].first)).outcome);
  // A row already gone is a successful outcome holding false, not an error, so a repeated removal
  // needs no special handling by its caller.
  EXPECT_FALSE(*await(remove_pending_delete_job(ctx_, g.outcome->deletes[0].first)).outcome);
}

TEST_F(PendingFramesTest, GatherTakesThePeersOutboxWorkByQueuedTime) {
  start_jobs();
  const auto rcpt = [](std::uint32_t index, const char* address, proto::RecipientStatus status) {
    proto::OutboxRecipient r;
    r.index = index;
    r.address = *decltype(r.address)::from(std::string(address));
    r.status = status;
    r.devices = *decltype(r.devices)::from(
        {proto::DeviceCopy{id_of(0xD0, static_cast<std::uint8_t>(index)), {}, 0}});
    return r;
  };
  // These entries are placed in the mail state in memory and not written to the store; the gather
  // has to pick its outbox work from that state.
  with_state([&](MailState& s) {
    const auto put = [&](const Id16& id, std::uint64_t queued_at,
                         std::vector<proto::OutboxRecipient> rs) {
      OutboxEntry e;
      e.record.message_id = id;
      e.record.queued_at = queued_at;
      e.record.content_key = proto::ContentKey{};
      // reaches runs parallel to recipients, one for each index. It must be sized before the next
      // line moves rs away, since the moved-from vector no longer gives the count.
      e.reaches.resize(rs.size());
      e.recipients = std::move(rs);
      s.outbox[id] = std::move(e);
    };
    // Queued last at 300, though its id is the lowest, so ordering by id would be noticed. Its
    // second recipient belongs to another peer, and that copy must stay out of the gathered entry.
    put(id_of(1), 300,
        {rcpt(0, "p.x", proto::RecipientWaiting{}), rcpt(1, "q.x", proto::RecipientWaiting{})});
    put(id_of(2), 100, {rcpt(0, "p.x", proto::RecipientDelivering{10})});
    // Nothing here is left to send to "p.x": its recipient is delivered, and the waiting one is
    // "P.x", a different address byte for byte. Its default reach is not done, so the message
    // appears under fanout instead.
    put(id_of(3), 200,
        {rcpt(0, "p.x", proto::RecipientDelivered{5}), rcpt(1, "P.x", proto::RecipientWaiting{})});
  });
  auto g = await(gather_peer_pending_job(ctx_, "p.x"));
  ASSERT_TRUE(g.outcome);
  // Of the three messages, 2 (queued at 100) and 1 (queued at 300) qualify, in that order; message
  // 3 at 200 does not come between them.
  ASSERT_EQ(g.outcome->outbox.size(), 2u);
  EXPECT_EQ(g.outcome->outbox[0].message_id, id_of(2));
  EXPECT_EQ(g.outcome->outbox[1].message_id, id_of(1));
  EXPECT_EQ(g.outcome->outbox[1].copies.size(), 1u);
  // The delivered recipient whose reach is open is fan-out work.
  ASSERT_EQ(g.outcome->fanout.size(), 1u);
  EXPECT_EQ(g.outcome->fanout[0].message_id, id_of(3));
}

TEST_F(PendingFramesTest, NoticeJobStoresUnderTheMailStateItem) {
  start_jobs();
  auto first = await(archive_notice_in_job(ctx_, notice_in("s.x", 10)));
  ASSERT_TRUE(first.outcome);
  EXPECT_TRUE(*first.outcome);
  EXPECT_FALSE(*await(archive_notice_in_job(ctx_, notice_in("s.x", 10))).outcome);
  with_store([&](store::Store& s) {
    auto row =
        store::store_get_row(s, tables::kArchiveNoticeIn.name, archive_notice_in_row_id("s.x"));
    ASSERT_TRUE(row && row->has_value());
    // The job is given no item by its caller, so this checks that it looked up the mail state's
    // item itself and wrote the row under it.
    EXPECT_EQ((*row)->item, *load_mail_state(s));
  });
  proto::ArchiveNoticeOut out = notice_out("s.x", 1);
  with_store(
      [&](store::Store& s) { ASSERT_TRUE(put_archive_notices_out(s, std::array{out}, {})); });
  const auto row_id = archive_notice_out_row_id("s.x", id_of(1));
  EXPECT_TRUE(*await(delete_archive_notice_out_job(ctx_, row_id)).outcome);
  EXPECT_FALSE(*await(delete_archive_notice_out_job(ctx_, row_id)).outcome);
}

TEST_F(PendingFramesTest, DeletesForOneMessageAndAddressShareARow) {
  const auto key = identity(1);
  // Only the target device and the stamp differ. The row id is built from message and address, so
  // the second frame takes the first one's place. It is both later in the list and newer by stamp,
  // so this test does not tell which of the two decides.
  const std::vector<proto::PendingDelete> deletes{pending_delete("a.b", id_of(1), 1, key, own_, 5),
                                                  pending_delete("a.b", id_of(1), 2, key, own_, 6)};
  ASSERT_TRUE(queue_delete_notices(st(), deletes));
  auto stored = load_pending_deletes(st());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().first, delete_out_row_id(id_of(1), "a.b"));
  EXPECT_EQ(stored->front().second, deletes[1]);
}

TEST_F(PendingFramesTest, DeleteRequestSigningBytes) {
  Id16 msg, dev;
  msg.fill(0x01);
  dev.fill(0x02);
  // The stamp 300 is written as a varint, low seven bits first: 300 = 2 * 128 + 44, so 44 (0x2C)
  // with the continuation bit gives 0xAC, followed by 0x02.
  auto bytes = proto::delete_request_signing_bytes(msg, dev, 300);
  ASSERT_TRUE(bytes);
  Bytes expected(proto::kDeleteRequestLabel.begin(), proto::kDeleteRequestLabel.end());
  expected.insert(expected.end(), msg.begin(), msg.end());
  expected.insert(expected.end(), dev.begin(), dev.end());
  expected.insert(expected.end(), {0xAC, 0x02});
  // The 25-byte label, two ids of 16 bytes and a two-byte stamp make 59 bytes. A change to this
  // layout makes signatures made over the old bytes fail to verify.
  EXPECT_EQ(expected.size(), 25u + 32u + 2u);
  EXPECT_EQ(*bytes, expected);
}

// The pass's gathering reads whether the own card waits for the peer along with its queues.
TEST_F(PendingFramesTest, GatherSaysWhetherTheCardIsDue) {
  proto::ContactCard card;
  card.address = address_text("me.x");
  ASSERT_TRUE(build_contact_card(st(), card, std::vector<std::string>{"t1.x", "t2.x"}));
  // Passing true finishes the target and removes its row, so the target value given with it can be
  // empty.
  ASSERT_TRUE(finish_card_target(st(), card_out_row_id("t1.x"), true, {}));
  start_jobs();
  // The lambda returns a value, so ASSERT_TRUE cannot be used in it. A failed gather is recorded
  // by EXPECT_TRUE and then answers false without touching the missing outcome.
  const auto due = [&](const char* peer) {
    auto g = await(gather_peer_pending_job(ctx_, peer));
    EXPECT_TRUE(g.outcome) << peer;
    return g.outcome && g.outcome->card_due;
  };
  EXPECT_TRUE(due("t2.x"));
  EXPECT_FALSE(due("t1.x"));
  EXPECT_FALSE(due("t3.x"));
}

TEST_F(PendingFramesTest, CardTargetsRestartAndNeverComeBack) {
  proto::ContactCard card;
  card.address = address_text("me.x");
  const std::vector<std::string> targets{"t1.x", "t2.x"};
  ASSERT_TRUE(build_contact_card(st(), card, targets));
  auto pending = load_card_for_target(st(), "t1.x");
  ASSERT_TRUE(pending && pending->has_value());
  EXPECT_EQ((*pending)->card, card);
  auto served = (*pending)->target;
  served.devices = *decltype(served.devices)::from({id_of(1)});
  // With false the target is not finished: its row stays and takes the updated devices.
  ASSERT_TRUE(finish_card_target(st(), (*pending)->row_id, false, served));
  EXPECT_EQ((*load_card_for_target(st(), "t1.x"))->target, served);

  // A newer card for t2 only: t1's row is gone and the late update does not bring it back.
  card.created_at = 2;
  // Building a card replaces the whole set of targets, so one left out of the new list loses its
  // row even if it was never finished.
  ASSERT_TRUE(build_contact_card(st(), card, std::vector<std::string>{"t2.x"}));
  // This is the update of a sender still holding the old row id. It succeeds but writes nothing;
  // an insert here would bring t1 back and make the row count 2.
  ASSERT_TRUE(finish_card_target(st(), (*pending)->row_id, false, served));
  EXPECT_FALSE(load_card_for_target(st(), "t1.x")->has_value());
  EXPECT_EQ(rows_of(tables::kCardOut.name), 1u);

  // A target given twice: AlreadyExists, the card and targets stay as they were.
  auto twice =
      build_contact_card(st(), proto::ContactCard{}, std::vector<std::string>{"t3.x", "t3.x"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), MailStoreError(store::StoreError::already_exists()));
  auto after = load_card_targets(st());
  ASSERT_TRUE(after);
  // The stored card still has created_at 2, so the refused build replaced neither the card nor the
  // targets, although the repeated address is only its second one.
  EXPECT_EQ(after->own_card, card);
  ASSERT_EQ(after->targets.size(), 1u);
  EXPECT_EQ(after->targets[0].second.address.view(), "t2.x");
  // A target over 47 bytes.
  EXPECT_EQ(build_contact_card(st(), card, std::vector<std::string>{std::string(48, 'a')}).error(),
            MailStoreError::malformed("user id"));
  ASSERT_TRUE(finish_card_target(st(), card_out_row_id("t2.x"), true, {}));
  EXPECT_EQ(rows_of(tables::kCardOut.name), 0u);
}

TEST_F(PendingFramesTest, ContactFramesAreRemovedOnlyWhenEqualToTheSentOne) {
  proto::PendingContactFrame frame;
  frame.user_id = address_text("peer.x");
  frame.exchange_id = id_of(5);
  frame.payload = *decltype(frame.payload)::from(Bytes{1, 2, 3});
  frame.queued_at = 10;
  frame.expires_at = 20;
  proto::PendingAcceptance acceptance;
  acceptance.user_id = frame.user_id;
  acceptance.exchange_id = frame.exchange_id;
  acceptance.expires_at = 30;
  ASSERT_TRUE(queue_contact_frame_row(st(), frame));
  ASSERT_TRUE(contact_accept_record(st(), acceptance));
  const auto frame_row = contact_out_row_id("peer.x", id_of(5));
  const auto accept_row = contact_accept_out_row_id("peer.x", id_of(5));

  // Each altered copy differs from the stored value in one field: an expiry of 21 against 20, and
  // one byte of peer_key.
  auto differs = frame;
  differs.expires_at = 21;
  auto other_accept = acceptance;
  other_accept.peer_key[0] = 1;
  // Removal compares the whole stored value, not just the row id. A row replaced while the earlier
  // frame was being sent therefore survives the removal meant for that earlier frame.
  EXPECT_FALSE(*remove_pending_contact_frame(st(), frame_row, differs));
  EXPECT_FALSE(*remove_pending_contact_frame(st(), accept_row, other_accept));
  EXPECT_EQ(load_pending_contact_frames(st())->size(), 1u);
  EXPECT_EQ(load_pending_acceptances(st())->size(), 1u);
  EXPECT_TRUE(*remove_pending_contact_frame(st(), frame_row, frame));
  EXPECT_TRUE(*remove_pending_contact_frame(st(), accept_row, acceptance));
  EXPECT_TRUE(load_pending_contact_frames(st())->empty());
  EXPECT_TRUE(load_pending_acceptances(st())->empty());
}

TEST_F(PendingFramesTest, DeleteRequestIsAppliedOnlyFromItsSigner) {
  const auto peer_key = identity(7);
  const Id16 peer_device = id_of(0x70);
  const Id16 other_device = id_of(0x71);
  const Id16 msg = id_of(0x33);
  auto mailbox = open_mailbox(st());
  ASSERT_TRUE(mailbox);
  // Signed validly, by another device than the connection's: not applied.
  auto by_other = *crypto::sign_delete_request(peer_key, msg, other_device, 9);
  auto r = apply_peer_delete_request(*mailbox, st(), "peer.x", peer_device, peer_key.public_key(),
                                     by_other, 1000);
  ASSERT_TRUE(r);
  // A refused request is a successful call holding an empty optional, so the outer result has to
  // be checked apart from the inner one.
  EXPECT_FALSE(r->has_value());
  // Named the connection's device but signed by another key: not applied.
  auto forged = *crypto::sign_delete_request(identity(8), msg, peer_device, 9);
  r = apply_peer_delete_request(*mailbox, st(), "peer.x", peer_device, peer_key.public_key(),
                                forged, 1000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Checked after both refusals and before the valid request, so that a tombstone left by either
  // of them would show.
  EXPECT_EQ(rows_of(tables::kMailTomb.name), 0u);
  // From its signer: applied under the peer's address (the message is not here: a tombstone).
  auto good = *crypto::sign_delete_request(peer_key, msg, peer_device, 9);
  r = apply_peer_delete_request(*mailbox, st(), "peer.x", peer_device, peer_key.public_key(), good,
                                1000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_value());
  auto tomb = store::store_get_row(st(), tables::kMailTomb.name, tombstone_row_id("peer.x", msg));
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(tomb->has_value());
}

TEST_F(PendingFramesTest, RestoreResignsOtherDevicesDeletesAndDropsSessionsAndReceipts) {
  const auto old_key = identity(1);
  const auto new_key = identity(2);
  const Id16 old_device = id_of(0xA0);
  const Id16 new_device = id_of(0xA1);
  // Already signed by the new key and device, so the reset must leave this one exactly as it is,
  // unlike the next.
  const auto kept = pending_delete("a.x", id_of(1), 1, new_key, new_device, 11);
  const auto resign = pending_delete("b.x", id_of(2), 2, old_key, old_device, 12);
  ASSERT_TRUE(queue_delete_notices(st(), std::array{kept, resign}));
  const auto content = content_row_id(id_of(3), id_of(4));
  // The inbox row comes first because queueing a receipt without its message is refused with
  // NotFound.
  write_rows({{tables::kInbox.name, content, Bytes{0}}});
  ASSERT_TRUE(queue_receipt_row(st(), content, proto::PendingReceipt{address_text("c.x"), {}, {}}));
  write_rows(
      {{tables::kSession.name, id_of(9), Bytes{1}}, {tables::kSessionRx.name, id_of(9), Bytes{1}}});
  write_rows({{tables::kSessionReplay.name, id_of(8), Bytes{0, 0}}});

  ASSERT_TRUE(reset_after_restore(st(), new_key, new_device));
  EXPECT_EQ(rows_of(tables::kSession.name), 0u);
  EXPECT_EQ(rows_of(tables::kSessionRx.name), 0u);
  EXPECT_EQ(rows_of(tables::kSessionReplay.name), 0u);
  EXPECT_EQ(rows_of(tables::kReceiptOut.name), 0u);
  auto deletes = load_pending_deletes(st());
  ASSERT_TRUE(deletes);
  ASSERT_EQ(deletes->size(), 2u);
  for (const auto& [row_id, d] : *deletes) {
    // Message and recipient survive the re-signing, so the row id does too. Each request is
    // replaced in place and the count stays at two.
    EXPECT_EQ(row_id, delete_out_row_id(d.request.message_id, d.recipient.view()));
    EXPECT_EQ(d.request.device_id, new_device);
    EXPECT_TRUE(crypto::verify_delete_request(d.request, new_device, new_key.public_key()));
    // Rows are told apart by recipient, as their order follows derived row ids.
    if (d.recipient.view() == "a.x") {
      EXPECT_EQ(d, kept);
    }
    if (d.recipient.view() == "b.x") {
      // The new signature covers the original stamp of 12, not the time of the restore.
      EXPECT_EQ(d.request.issued_at, 12u);
      EXPECT_EQ(d.target_device, resign.target_device);
    }
  }
  // Restarting the store changes nothing of it.
  close();
  open();
  EXPECT_EQ(load_pending_deletes(st())->size(), 2u);
}

}  // namespace
}  // namespace vantrel::mail
