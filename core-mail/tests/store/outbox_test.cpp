// The outbox on a real store: queueing with its refusals, the row writers, pruning, and failures
// injected through SQLite at every write, after which the map equals a fresh load.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;
using testing::mail_item;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kWindow = 30 * 86400;

PreparedEnvelope sealed_of(const Id16& id, std::size_t ciphertext = 100, std::size_t bcc = 0) {
  PreparedEnvelope s;
  s.envelope.message_id = id;
  s.envelope.sender_device = id_of(0xDD);
  s.envelope.content_nonce.fill(7);
  s.envelope.sealed_content =
      *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(ciphertext, 0x5C));
  std::array<std::uint8_t, 32> key{};
  key.fill(0x4B);
  s.content_key = proto::ContentKey(key);
  for (std::size_t i = 0; i < bcc; ++i) {
    proto::MailParty p;
    p.user_id = *proto::BoundedString<47>::from("b" + std::to_string(i) + "@example.org");
    s.bcc.push_back(std::move(p));
  }
  return s;
}

proto::DeviceCopy copy_for(std::uint8_t device) {
  proto::DeviceCopy c;
  c.device_id = id_of(0xE0, device);
  c.made_at = 5;
  return c;
}

std::vector<QueuedRecipient> recipients_of(std::size_t n, std::size_t copies = 1) {
  std::vector<QueuedRecipient> out;
  for (std::size_t i = 0; i < n; ++i) {
    QueuedRecipient r;
    r.address = "r" + std::to_string(i) + "@example.org";
    for (std::size_t c = 0; c < copies; ++c) r.copies.push_back(copy_for(static_cast<std::uint8_t>(c)));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<QueuedAttachment> attachments_of(std::size_t n, std::size_t digests = 2) {
  std::vector<QueuedAttachment> out;
  for (std::size_t i = 0; i < n; ++i) {
    QueuedAttachment a;
    a.attachment_id = id_of(0xA0, static_cast<std::uint8_t>(i));
    a.chunk_digests.assign(digests, proto::Digest32{});
    for (std::size_t d = 0; d < digests; ++d) a.chunk_digests[d][0] = static_cast<std::uint8_t>(d);
    out.push_back(std::move(a));
  }
  return out;
}

bool entries_equal(const OutboxEntry& a, const OutboxEntry& b) {
  return a.record == b.record && a.recipients == b.recipients && a.reaches == b.reaches &&
         a.attachments && b.attachments && *a.attachments == *b.attachments;
}

class OutboxTest : public testing::MailStoreTest {
 protected:
  std::size_t rows(std::string_view table) {
    auto ids = store::store_list_row_ids(st(), table);
    EXPECT_TRUE(ids.has_value());
    return ids ? ids->size() : 0;
  }
  std::size_t outbox_rows() {
    return rows(tables::kOutboxMsg.name) + rows(tables::kOutboxAtt.name) +
           rows(tables::kOutboxRcpt.name) + rows(tables::kOutboxReach.name);
  }
  std::size_t blobs() { return store::testing::store_files(st().blob_directory).size(); }
  // The map equals what a fresh load reads.
  void expect_map_equals_store() {
    auto fresh = load_outbox(st());
    ASSERT_TRUE(fresh.has_value()) << describe(fresh.error());
    ASSERT_EQ(map.size(), fresh->size());
    for (const auto& [id, entry] : map) {
      auto it = fresh->find(id);
      ASSERT_NE(it, fresh->end());
      EXPECT_TRUE(entries_equal(entry, it->second));
    }
  }
  MailResult<Id16> queue(const PreparedEnvelope& s, const std::vector<QueuedRecipient>& rs,
                         const std::vector<QueuedAttachment>& as = {},
                         std::uint64_t queued_at = 1000, std::uint64_t window = kWindow) {
    return queue_outbox_message(map, st(), s, rs, as, queued_at, window);
  }

  OutboxMap map;
};

TEST_F(OutboxTest, QueueRefusals) {
  auto long_address = recipients_of(1);
  long_address[0].address = std::string(36, 'a') + "@example.org";  // 48 bytes
  auto kind3 = recipients_of(2);
  kind3[1].kind = 3;
  struct Case {
    const char* name;
    PreparedEnvelope sealed;
    std::vector<QueuedRecipient> recipients;
    std::vector<QueuedAttachment> attachments;
    MailStoreError error;
  };
  const MailStoreError invalid = MailStoreError::of(MailStoreError::Kind::InvalidMessage);
  std::vector<Case> cases;
  cases.push_back({"no recipient", sealed_of(id_of(1)), {}, {}, invalid});
  cases.push_back({"101 recipients", sealed_of(id_of(1)), recipients_of(101), {}, invalid});
  cases.push_back({"a 48-byte address", sealed_of(id_of(1)), long_address, {}, invalid});
  cases.push_back({"17 copies", sealed_of(id_of(1)), recipients_of(1, 17), {}, invalid});
  cases.push_back({"101 attachments", sealed_of(id_of(1)), recipients_of(1), attachments_of(101, 1),
                   invalid});
  cases.push_back({"kind 3", sealed_of(id_of(1)), kind3, {}, invalid});
  cases.push_back({"101 bcc", sealed_of(id_of(1), 10, 101), recipients_of(1), {},
                   MailStoreError(store::StoreError::too_large("bcc"))});
  const std::size_t items = st().item_count();
  for (const Case& c : cases) {
    auto r = queue(c.sealed, c.recipients, c.attachments);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(outbox_rows(), 0U) << c.name;
    EXPECT_EQ(blobs(), 0U) << c.name;
    EXPECT_EQ(st().item_count(), items) << c.name;
    EXPECT_TRUE(map.empty()) << c.name;
  }

  // The bounds themselves are accepted: 100 recipients, 47 bytes, 16 copies, kind 2, 100 bcc.
  auto edge = recipients_of(100);
  edge[0].address = std::string(35, 'a') + "@example.org";
  edge[1].copies.resize(16, copy_for(0));
  edge[2].kind = 2;
  ASSERT_TRUE(queue(sealed_of(id_of(2), 10, 100), edge, attachments_of(100, 1)).has_value());
  EXPECT_EQ(map.at(id_of(2)).recipients[2].kind, proto::RecipientKind::BlindWithList);
  expect_map_equals_store();
}

TEST_F(OutboxTest, QueuedRows) {
  // One recipient, no attachments: four rows and the blob; one waiting recipient, one empty reach.
  auto id = queue(sealed_of(id_of(1)), recipients_of(1));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, id_of(1));
  EXPECT_EQ(outbox_rows(), 4U);
  EXPECT_EQ(blobs(), 1U);
  const OutboxEntry& e = map.at(id_of(1));
  ASSERT_EQ(e.recipients.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<proto::RecipientWaiting>(e.recipients[0].status));
  EXPECT_EQ(e.reaches, std::vector<proto::OutboxReach>{proto::OutboxReach{}});
  EXPECT_EQ(e.record.expires_at, 1000 + kWindow);
  auto env = load_outbox_envelope(map, st(), id_of(1));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->envelope, sealed_of(id_of(1)).envelope);

  // Row ids: two recipients differ; one id names a recipient's rcpt and reach rows.
  ASSERT_TRUE(queue(sealed_of(id_of(2)), recipients_of(2)).has_value());
  EXPECT_NE(recipient_row_id(id_of(2), 0), recipient_row_id(id_of(2), 1));
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (const auto& t : {tables::kOutboxRcpt, tables::kOutboxReach}) {
      auto row = store::store_get_row(st(), t.name, recipient_row_id(id_of(2), i));
      ASSERT_TRUE(row.has_value() && row->has_value());
      EXPECT_EQ((*row)->item.bytes, map.at(id_of(2)).record.item_id);
    }
  }

  // Chunks: the content's started MiBs plus every attachment digest; expiry saturates.
  const std::pair<std::size_t, std::uint64_t> sizes[] = {{0, 0}, {kMiB, 1}, {kMiB + 1, 2}};
  std::uint8_t n = 0x10;
  for (auto [len, chunks] : sizes) {
    ASSERT_TRUE(queue(sealed_of(id_of(n), len), recipients_of(1), attachments_of(3, 5), 7,
                      ~std::uint64_t{0} - 3)
                    .has_value());
    EXPECT_EQ(map.at(id_of(n)).record.total_chunks, chunks + 15);
    EXPECT_EQ(map.at(id_of(n)).record.expires_at, ~std::uint64_t{0});
    ++n;
  }
  expect_map_equals_store();

  // Queueing an id again replaces its entry.
  ASSERT_TRUE(queue(sealed_of(id_of(1)), recipients_of(3)).has_value());
  EXPECT_EQ(map.at(id_of(1)).recipients.size(), 3U);
  expect_map_equals_store();
}

TEST_F(OutboxTest, QueueWithMailboxCopy) {
  auto opened = open_mailbox(st());
  ASSERT_TRUE(opened.has_value());
  Mailbox box = std::move(*opened);
  auto item = mail_item(id_of(1));
  item.origin = proto::MailOrigin::Sent;
  item.folder = proto::initial_folder(item.origin);
  proto::MessageRecord sent;
  sent.message_id = id_of(1);
  sent.sender_device = id_of(0xDD);
  MailboxCopy copy{item, MailStoreRef{}, sent};
  auto id = queue_outbox_message(map, st(), sealed_of(id_of(1)), recipients_of(2), {}, 1000,
                                 kWindow, copy, &box);
  ASSERT_TRUE(id.has_value());
  const store::ItemId outbox_item{map.at(id_of(1)).record.item_id};
  for (const auto& t : {tables::kMailItem, tables::kSentContent}) {
    auto row = store::store_get_row(st(), t.name, id_of(1));
    ASSERT_TRUE(row.has_value() && row->has_value()) << t.name;
    EXPECT_EQ((*row)->item, outbox_item) << t.name;
  }
  EXPECT_EQ(box.refs.at(id_of(1)).item, outbox_item);
  EXPECT_EQ(**load_message_record(box, st(), id_of(1)), sent);
  auto fresh = open_mailbox(st());
  EXPECT_EQ(box.refs, fresh->refs);
}

TEST_F(OutboxTest, InjectedFailuresLeaveTheMapAsStored) {
  ASSERT_TRUE(queue(sealed_of(id_of(1)), recipients_of(1)).has_value());
  struct Fault {
    const char* name;
    std::function<void(store::Connection&)> arm;
  };
  const std::vector<Fault> faults = {
      {"outbox_msg", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "outbox_msg", 1); }},
      {"outbox_att", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "outbox_att", 1); }},
      {"outbox_rcpt",
       [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "outbox_rcpt", 2); }},
      {"outbox_reach",
       [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "outbox_reach", 3); }},
      {"key bucket", [](auto& c) { vantrel::testing::fail_bucket_saves(c); }},
      {"commit", [](auto& c) { vantrel::testing::fail_commit_after_insert(c, "outbox_reach"); }},
  };
  for (const Fault& f : faults) {
    close();
    open();  // a fresh connection: no temporary trigger of the case before
    auto loaded = load_outbox(st());
    ASSERT_TRUE(loaded.has_value());
    map = std::move(*loaded);
    const std::size_t rows_before = outbox_rows();
    const std::size_t blobs_before = blobs();
    f.arm(st().connection);
    auto r = queue(sealed_of(id_of(2)), recipients_of(3));
    ASSERT_FALSE(r.has_value()) << f.name;
    EXPECT_EQ(r.error().kind, MailStoreError::Kind::Store) << f.name;
    EXPECT_FALSE(map.contains(id_of(2))) << f.name;
    EXPECT_EQ(outbox_rows(), rows_before) << f.name;
    EXPECT_EQ(blobs(), blobs_before) << f.name;
    expect_map_equals_store();
  }
  close();
  open();
  map = *load_outbox(st());
  ASSERT_TRUE(queue(sealed_of(id_of(2)), recipients_of(3)).has_value());
  expect_map_equals_store();
}

TEST_F(OutboxTest, PruneDevices) {
  auto rs = recipients_of(2, 3);
  ASSERT_TRUE(queue(sealed_of(id_of(1)), rs).has_value());
  DevicesByAddress known;
  for (const auto& r : rs) {
    for (const auto& c : r.copies) known[r.address].push_back(c.device_id);
  }
  // Every device known: no transaction runs.
  {
    const vantrel::testing::WriteLockHolder lock(db_path());
    auto none = prune_outbox_devices(map, st(), known);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0U);
  }
  // Recipient 0 lost its middle device; recipient 1's address is unknown: all three go.
  known[rs[0].address].erase(known[rs[0].address].begin() + 1);
  known.erase(rs[1].address);
  const OutboxMap before = map;
  {
    const vantrel::testing::WriteLockHolder lock(db_path());
    EXPECT_FALSE(prune_outbox_devices(map, st(), known).has_value());
  }
  EXPECT_TRUE(entries_equal(map.at(id_of(1)), before.at(id_of(1))));
  auto removed = prune_outbox_devices(map, st(), known);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 4U);
  const auto& devices = map.at(id_of(1)).recipients[0].devices;
  ASSERT_EQ(devices.size(), 2U);
  EXPECT_EQ(devices[0].device_id, rs[0].copies[0].device_id);
  EXPECT_EQ(devices[1].device_id, rs[0].copies[2].device_id);
  EXPECT_TRUE(map.at(id_of(1)).recipients[1].devices.empty());
  expect_map_equals_store();
}

}  // namespace
}  // namespace vantrel::mail
