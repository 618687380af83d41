// Fetching from an own device over QUIC on 127.0.0.1, every side the product's own: B1 delivers a
// message with an attachment to A1 only; A1 records the item in the sync log; a sync run brings
// the item's entry to A2, whose handler of synced ops plays the mailbox's part and lists the
// item without its content; A2 then fetches the record and the attachment from A1, whose
// own-device exchange serves them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/peer_accounts.hpp"
#include "support/sealed_attachment.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch.hpp"
#include "vantrel/mail/delivery/fetch_entry.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace vantrel::mail {
namespace {

using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::WorldOptions;

// The mailbox item a synced `ItemMeta` names, listed without content.
proto::MailItem item_of(const sync::change::ItemMeta& m) {
  proto::MailItem item;
  item.id = m.item_id;
  item.message_id = m.message_id;
  item.date = m.date;
  item.origin =
      m.origin == sync::ItemOrigin::Sent ? proto::MailOrigin::Sent : proto::MailOrigin::Received;
  item.folder = proto::initial_folder(item.origin);
  if (m.sender) item.sender = std::string(m.sender->view());
  item.has_attachments = m.has_attachments;
  item.size = m.size;
  return item;
}

// What the mailbox's sync code does with a synced item here: lists it.
rt::awaitable<std::expected<BatchCounts, DeliveryError>> list_synced_items(EngineHandle engine,
                                                                           ReceivedBatch batch) {
  const auto ops = batch.ops;
  auto counts = co_await merge_received_batch(engine, std::move(batch));
  if (!counts) co_return counts;
  for (const sync::SyncOpRef& op : *ops) {
    const auto* meta = std::get_if<sync::change::ItemMeta>(&op->change());
    if (meta == nullptr) continue;
    const proto::MailItem item = item_of(*meta);
    auto list = [item](MailState& state, store::Store& st,
                       const StoreJobEnv&) -> std::expected<void, DeliveryError> {
      if (mailbox_find(state.mailbox, item.id) != nullptr) return {};
      auto listed = testing::list_item_without_content(state.mailbox, st, item);
      if (!listed) return std::unexpected(DeliveryError::mail(listed.error()));
      return {};
    };
    auto listed = co_await engine_job(engine, std::move(list));
    (void)listed;
  }
  co_return counts;
}

TEST(OwnFetchE2e, AnItemKnownBySyncIsFetchedFromTheDeviceThatHoldsIt) {
  WorldOptions options;
  options.inbound_exchange = true;
  options.exchange_timeout = Duration::seconds(20);
  DeliveryWorld w(options);
  for (Dev d : {Dev::A1, Dev::A2}) {
    auto& e = *w.engine(d);
    {
      auto state = e.mail_state->lock_blocking();
      auto st = e.store->lock_blocking();
      state->sync = sync::sync_state_load(*st, e.own_device).value();
    }
    install_own_exchange(e);
  }
  OwnSyncHooks hooks;
  hooks.applied = list_synced_items;
  set_own_sync_hooks_blocking(*w.engine(Dev::A2), hooks);

  // B1 delivers to A1 (A2's reach is not known to B1).
  const EngineHandle b1 = w.engine(Dev::B1);
  install_send_pass(*b1);
  note_reached_reach(*b1, w.address(Dev::A1), w.key(Dev::A1), w.reach(Dev::A1));
  const testing::SealedAttachment a = testing::seal_attachment(3 * 1024 * 1024 + 7, 0xE1);
  store::ItemId chunks{};
  {
    auto guard = b1->store->lock_blocking();
    chunks = testing::store_sealed_chunks(*guard, a);
  }
  crypto::OutgoingMessage m;
  m.content.from = testing::mail_party(w.address(Dev::B1));
  m.content.to = *proto::MailPartyList::from({testing::mail_party(w.address(Dev::A1))});
  m.content.text_body = *proto::MailBody::copy("for both of A's devices");
  m.content.attachments = *proto::AttachmentRefList::from({a.ref});
  auto id = w.run(
      enqueue_outgoing_message(b1, std::move(m), {chunks.bytes}, std::nullopt, w.address(Dev::B1)));
  ASSERT_TRUE(id.has_value()) << delivery_error_name(id.error());
  (void)w.run(send_queued(b1, w.address(Dev::A1)));

  // A1 holds it and records the item in the log.
  {
    const EngineHandle a1 = w.engine(Dev::A1);
    auto state = a1->mail_state->lock_blocking();
    auto st = a1->store->lock_blocking();
    const proto::MailItem* held = mailbox_find(state->mailbox, *id);
    ASSERT_NE(held, nullptr);
    sync::change::ItemMeta meta;
    meta.item_id = held->id;
    meta.message_id = held->message_id;
    meta.date = held->date;
    meta.origin = sync::ItemOrigin::Received;
    meta.sender = *sync::SyncText::copy(*held->sender);
    meta.has_attachments = held->has_attachments;
    meta.size = held->size;
    const sync::SyncSigner signer = sync::signer_of(w.keys(Dev::A1)->identity);
    auto op = sync::sync_apply_local(*state->sync, meta, engine_now(*a1), signer);
    ASSERT_TRUE(op && *op);
    ASSERT_TRUE(sync::sync_state_flush(*st, *state->sync));
  }

  // A sync run started by A2 brings the entry; the handler lists the item.
  auto synced = w.run(own_sync_pass(w.engine(Dev::A2), w.id(Dev::A1), w.reach(Dev::A1)));
  ASSERT_TRUE(synced.has_value()) << delivery_error_name(synced.error());
  const EngineHandle a2 = w.engine(Dev::A2);
  {
    auto state = a2->mail_state->lock_blocking();
    ASSERT_NE(mailbox_find(state->mailbox, *id), nullptr);
  }
  auto candidates = w.run(fetch_candidates(a2, *id));
  ASSERT_TRUE(candidates.has_value());
  EXPECT_EQ(*candidates, std::vector<proto::DeviceId>{w.id(Dev::A1)});  // the origin, once

  auto stored = w.run(fetch_from_peer(a2, *id));
  ASSERT_TRUE(stored.has_value()) << delivery_error_name(stored.error());
  auto* record = std::get_if<fetch_result::Stored>(&*stored);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->record.content.text_body.str(), "for both of A's devices");
  EXPECT_EQ(record->record.sender.str(), w.address(Dev::B1));
  EXPECT_EQ(record->record.sender_device, w.id(Dev::B1));

  auto bytes = w.run(fetch_attachment(a2, *id, 0));
  ASSERT_TRUE(bytes.has_value()) << delivery_error_name(bytes.error());
  auto* content = std::get_if<fetch_result::Content>(&*bytes);
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(
      std::equal(content->bytes.begin(), content->bytes.end(), a.plain.begin(), a.plain.end()));
  // Asked for an item A1 does not hold: not completed.
  proto::Id16 other = *id;
  other[0] ^= 0x5A;
  auto unknown = w.run(fetch_and_sync(a2, w.id(Dev::A1), other, FetchScope::message()));
  ASSERT_TRUE(unknown.has_value()) << delivery_error_name(unknown.error());
  EXPECT_FALSE(unknown->completed);
}

}  // namespace
}  // namespace vantrel::mail
