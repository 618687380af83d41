#pragma once
// What the mailbox's sync code does with a synced item in the own-device tests: lists it without
// its content, so that a fetch pass has something to complete. And the world's A devices set up
// for own-device syncs, with a message recorded in a device's log.

#include <expected>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"
#include "vantrel/sync/sync_records.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace vantrel::mail::testing {

// The mailbox item a synced `ItemMeta` names, listed without content.
inline proto::MailItem synced_item_of(const sync::change::ItemMeta& m) {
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

// What the mailbox's sync code does with a synced item here: merges the batch, then lists its
// items.
inline rt::awaitable<std::expected<BatchCounts, DeliveryError>> list_synced_items(
    EngineHandle engine, ReceivedBatch batch) {
  const auto ops = batch.ops;
  auto counts = co_await merge_received_batch(engine, std::move(batch));
  if (!counts) co_return counts;
  for (const sync::SyncOpRef& op : *ops) {
    const auto* meta = std::get_if<sync::change::ItemMeta>(&op->change());
    if (meta == nullptr) continue;
    const proto::MailItem item = synced_item_of(*meta);
    auto list = [item](MailState& state, store::Store& st,
                       const StoreJobEnv&) -> std::expected<void, DeliveryError> {
      if (mailbox_find(state.mailbox, item.id) != nullptr) return {};
      auto listed = list_item_without_content(state.mailbox, st, item);
      if (!listed) return std::unexpected(DeliveryError::mail(listed.error()));
      return {};
    };
    auto listed = co_await engine_job(engine, std::move(list));
    (void)listed;
  }
  co_return counts;
}

// A1 and A2 with their sync logs open and their own-device exchanges installed; A2 lists the
// items a sync brings.
inline void open_own_devices(vantrel::testing::DeliveryWorld& w) {
  using vantrel::testing::Dev;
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
}

// Records the held message `id` in the device's log as its store job's recorder would; false
// when it is not held or the op could not be made and flushed.
inline bool record_item_in_log(vantrel::testing::DeliveryWorld& w, vantrel::testing::Dev at,
                               const Id16& id) {
  const EngineHandle engine = w.engine(at);
  auto state = engine->mail_state->lock_blocking();
  auto st = engine->store->lock_blocking();
  const proto::MailItem* held = mailbox_find(state->mailbox, id);
  if (held == nullptr || !held->sender) return false;
  sync::change::ItemMeta meta;
  meta.item_id = held->id;
  meta.message_id = held->message_id;
  meta.date = held->date;
  meta.origin = sync::ItemOrigin::Received;
  meta.sender = *sync::SyncText::copy(*held->sender);
  meta.has_attachments = held->has_attachments;
  meta.size = held->size;
  const sync::SyncSigner signer = sync::signer_of(w.keys(at)->identity);
  auto op = sync::sync_apply_local(*state->sync, meta, engine_now(*engine), signer);
  return op && *op && sync::sync_state_flush(*st, *state->sync).has_value();
}

}  // namespace vantrel::mail::testing
