/*
 * Runs the mailbox read jobs directly against an opened mail state and its store, with no engine
 * in between. The first two tests fill only the in-memory mailbox index, so what they read back
 * comes from there, while the last puts a raw row into the store table and leaves the index alone.
 * Together they pin how the jobs answer for an id that is not held: a marker value, none or an
 * empty list, but not an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/session/mailbox_reads.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

// Ids differ only in the last byte, so their byte order follows n, as do the dates that add()
// sets.
proto::Id16 read_id(std::uint8_t n) {
  proto::Id16 id{};
  id[0] = 0x30;
  id[15] = n;
  return id;
}

class MailboxReadsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    ASSERT_TRUE(mail::load_mail_state(*store_));
    state_ = std::move(mail::open_mail_state(*store_).value());
  }
  // Inserts into the index without a commit, so no mail item row is written to the store. A reply
  // names its parent both in in_reply_to and as its single reference.
  void add(std::uint8_t n, proto::MailOrigin origin, std::uint32_t folder, bool read,
           std::optional<std::string> sender = std::nullopt,
           std::optional<proto::Id16> reply_to = std::nullopt) {
    proto::MailItem item;
    item.id = read_id(n);
    item.message_id = read_id(n);
    item.origin = origin;
    item.folder = proto::FolderRef::of(folder);
    item.read = read;
    item.sender = std::move(sender);
    item.in_reply_to = reply_to;
    if (reply_to) item.references = {*reply_to};
    item.date = n;
    mail::mailbox_index_insert(state_.mailbox, item);
  }
  template <class B>
  auto run(B body) {
    return body(state_, *store_, mail::StoreJobEnv{});
  }
  mail::MailState state_;
};

TEST_F(MailboxReadsTest, KindsSentFlagAndFetchSources) {
  add(1, proto::MailOrigin::Received, 0, false, "bob.0123-4567-89ab");
  add(2, proto::MailOrigin::Received, 0, false);
  add(3, proto::MailOrigin::Sent, 1, true);
  add(4, proto::MailOrigin::Draft, 2, true);
  add(5, proto::MailOrigin::Imported, 0, true);
  using Source = std::optional<std::pair<std::string, bool>>;
  struct Case {
    std::uint8_t n;
    std::uint8_t kind;
    std::optional<bool> sent;
    Source source;
  };
  // Id 9 is not added: its kind is 255 and its sent flag is none, which keeps it apart from a
  // received item's 0 and false. A received item's source is its sender, if it has one; a sent
  // item's is the address passed to the job, flagged true.
  const Case cases[] = {
      {1, 0, false, Source({"bob.0123-4567-89ab", false})},
      {2, 0, false, std::nullopt},
      {3, 1, true, Source({"peer.0123-4567-89ab", true})},
      {4, 2, false, std::nullopt},
      {5, 3, false, std::nullopt},
      {9, 255, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.n));
    EXPECT_EQ(run(item_kind_job(read_id(c.n))).value(), c.kind);
    EXPECT_EQ(run(item_is_sent_job(read_id(c.n))).value(), c.sent);
    EXPECT_EQ(run(fetch_source_job("peer.0123-4567-89ab", read_id(c.n))).value(), c.source);
  }
  // A held item without ids gives an empty list, an unknown item gives none.
  EXPECT_EQ(run(item_id_list_job(read_id(1))).value(), std::vector<proto::Id16>{});
  EXPECT_FALSE(run(item_id_list_job(read_id(9))).value());
}

TEST_F(MailboxReadsTest, InboxAndConversations) {
  add(1, proto::MailOrigin::Received, 0, true);
  add(2, proto::MailOrigin::Received, 0, true, std::nullopt, read_id(1));
  add(3, proto::MailOrigin::Sent, 0, false);      // sent, filed in the inbox
  add(4, proto::MailOrigin::Received, 8, false);  // spam
  add(5, proto::MailOrigin::Received, 0, false);  // alone, unread
  add(6, proto::MailOrigin::Received, 0, true);   // alone, read
  // Item 3 is left out for its origin and item 4 for its folder; being read or unread makes no
  // difference.
  EXPECT_EQ(run(inbox_received_ids_job()).value(),
            (std::vector<proto::Id16>{read_id(1), read_id(2), read_id(5), read_id(6)}));
  auto conversation = run(conversation_of_item_job(read_id(2)));
  ASSERT_TRUE(conversation);
  // No stored row: none.
  EXPECT_FALSE(*conversation);
  EXPECT_EQ(run(conversation_members_job(read_id(1))).value(),
            (std::vector<proto::Id16>{read_id(1), read_id(2)}));
  EXPECT_TRUE(run(conversation_members_job(read_id(99))).value().empty());
  using Pairs = std::vector<std::pair<proto::Id16, std::uint8_t>>;
  // Items 1 and 2 are both read, so their conversation yields no pairs.
  EXPECT_EQ(run(conversation_unread_job(read_id(1))).value(), Pairs{});
  EXPECT_EQ(run(conversation_unread_job(read_id(5))).value(), (Pairs{{read_id(5), 0}}));
  EXPECT_EQ(run(conversation_unread_job(read_id(6))).value(), Pairs{});
  EXPECT_EQ(run(conversation_unread_job(read_id(99))).value(), Pairs{});
}

TEST_F(MailboxReadsTest, ACorruptMailItemRowHasNoConversation) {
  const store::ItemId item = new_item();
  ASSERT_TRUE(store::store_insert_row(*store_, mail::tables::kMailItem.name, read_id(7), item,
                                      proto::Bytes{0x00, 0xFF, 0x13}));
  // The undecodable row makes the job succeed with no conversation instead of failing.
  auto r = run(conversation_of_item_job(read_id(7)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace vantrel::api
