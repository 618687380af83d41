#pragma once
// What the mailbox's sync code does with a synced item in the own-device tests: lists it without
// its content, so that a fetch pass has something to complete.

#include <expected>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/sync/sync_records.hpp"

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

// What the mailbox's sync code does with a synced item here: lists it.
inline rt::awaitable<void> list_synced_items(EngineHandle engine, proto::DeviceId,
                                      std::vector<sync::SyncOpRef> ops) {
  for (const sync::SyncOpRef& op : ops) {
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
}

}  // namespace vantrel::mail::testing
