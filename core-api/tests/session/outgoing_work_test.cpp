/*
 * Runs the jobs that find out which peers still have something coming from this device, and the
 * one that drops queued contact frames for an address. One job reads the outbox map in memory and
 * another the rows of the pending tables, so a test seeds state_.outbox for the first and inserts
 * rows for the second. The fixture calls the job bodies directly on its own state and store,
 * without an engine.
 */
#include <gtest/gtest.h>

#include "vantrel/api/session/outgoing_work.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/mail/pending_frames.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

using store::testing::row_of;

// Indexes follow the order of the list, and one empty reach is added for each recipient so that
// both vectors keep the same length. An address that does not fit the field throws from value().
mail::OutboxEntry entry_to(std::vector<std::pair<std::string, proto::RecipientStatus>> to) {
  mail::OutboxEntry e;
  std::uint32_t i = 0;
  for (auto& [address, status] : to) {
    proto::OutboxRecipient r;
    r.index = i++;
    r.address = decltype(r.address)::from(address).value();
    r.status = status;
    e.recipients.push_back(std::move(r));
    e.reaches.emplace_back();
  }
  return e;
}

class OutgoingWorkTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    // The id kept here is passed along with every row the helpers insert. state_ is not filled by
    // this call, so each test begins with an empty outbox map.
    item_ = mail::load_mail_state(*store_).value();
  }
  template <class T>
  void put(std::string_view table, std::uint8_t row, const T& record) {
    ASSERT_TRUE(store::store_insert_row(*store_, table, row_of(row), item_,
                                        proto::encode_versioned(record).value()));
  }
  // Stores the bytes as given, without the versioned encoding that put() applies, so a test can
  // plant a row that does not decode.
  void put_raw(std::string_view table, std::uint8_t row, proto::Bytes bytes) {
    ASSERT_TRUE(store::store_insert_row(*store_, table, row_of(row), item_, bytes));
  }
  template <class B>
  auto run(B body) {
    return body(state_, *store_, mail::StoreJobEnv{});
  }
  mail::MailState state_;
  store::ItemId item_{};
};

TEST_F(OutgoingWorkTest, EachPeerOnceAndOnlyUndeliveredRecipientsInTheOutboxView) {
  // Three messages name the same two peers. Bob waits in all three yet appears once in the result,
  // and carol, delivered in all three, does not appear.
  for (std::uint8_t m = 1; m <= 3; ++m) {
    proto::Id16 id{};
    id[0] = m;
    state_.outbox[id] = entry_to({{"bob.aaaa-bbbb-cccc", proto::RecipientWaiting{}},
                                  {"carol.aaaa-bbbb-cccc", proto::RecipientDelivered{}}});
  }
  proto::PendingReceipt receipt;
  receipt.peer_address = proto::AddressText::from("bob.aaaa-bbbb-cccc").value();
  // This row feeds only the pending view, where it is the sole source of bob's address.
  put(mail::tables::kReceiptOut.name, 1, receipt);

  auto outbox = run(outbox_peers_job());
  ASSERT_TRUE(outbox);
  EXPECT_EQ(*outbox, (PeerSet{"bob.aaaa-bbbb-cccc"}));
  auto pending = run(pending_peers_job());
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (PeerSet{"bob.aaaa-bbbb-cccc"}));
}

TEST_F(OutgoingWorkTest, AnUnreadableRowIsLeftOutWithOneWarningAndTheOtherPeersStay) {
  // The capture must be in place before the job runs, and it is taken out again before the first
  // assertion, so a failing one cannot leave it installed for later tests.
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {capture});
  // The bad row shares a table with erin's good one: the job has to step over it and go on within
  // the table, not only continue with the next table.
  put_raw(mail::tables::kReceiptOut.name, 1, proto::Bytes{0x07});
  proto::PendingReceipt receipt;
  receipt.peer_address = proto::AddressText::from("erin.aaaa-bbbb-cccc").value();
  put(mail::tables::kReceiptOut.name, 2, receipt);
  proto::CardTarget target;
  target.address = proto::AddressText::from("dave.aaaa-bbbb-cccc").value();
  put(mail::tables::kCardOut.name, 3, target);

  auto pending = run(pending_peers_job());
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {});
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (PeerSet{"dave.aaaa-bbbb-cccc", "erin.aaaa-bbbb-cccc"}));
  const auto warned = capture->named("pending_row_unreadable");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_FALSE(warned[0].fields.empty());
  // The first field of the warning carries the table's name, which tells a maintainer where the
  // unreadable row lies.
  EXPECT_EQ(warned[0].fields[0].second, "receipt_out");
  // The row stays in the store.
  EXPECT_TRUE(
      store::store_get_row(*store_, mail::tables::kReceiptOut.name, row_of(1)).value().has_value());
}

TEST_F(OutgoingWorkTest, DroppingContactFramesTakesOnlyThoseOfTheAddress) {
  proto::PendingContactFrame to_bob;
  to_bob.user_id = proto::AddressText::from("bob.aaaa-bbbb-cccc").value();
  proto::PendingContactFrame no_target;
  put(mail::tables::kContactOut.name, 1, to_bob);
  put(mail::tables::kContactOut.name, 2, no_target);
  struct Case {
    std::string address;
    std::vector<store::RowId> dropped;
  };
  // The cases run in order on one store. The first call for bob takes row 1, so the same call
  // repeated finds nothing; row 2, which has no target set, must outlive all four.
  for (const auto& c : std::vector<Case>{{"nobody.aaaa-bbbb-cccc", {}},
                                         {"", {}},
                                         {"bob.aaaa-bbbb-cccc", {row_of(1)}},
                                         {"bob.aaaa-bbbb-cccc", {}}}) {
    SCOPED_TRACE(c.address);
    auto r = run(drop_contact_frames_job(c.address));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.dropped);
  }
  EXPECT_TRUE(
      store::store_get_row(*store_, mail::tables::kContactOut.name, row_of(2)).value().has_value());
}

}  // namespace
}  // namespace vantrel::api
