/*
 * Opens the sync state for this device and ties it to the mail state. Opening yields a state and a
 * context with both resync flags set, so the first collection compares everything; attaching then
 * installs the recorder and turns on the journal.
 */
#include "vantrel/mail/sync/sync_context.hpp"

#include <utility>

#include "vantrel/mail/sync/recorder.hpp"

namespace vantrel::mail {

void install_device_map(SyncContext& ctx, std::span<const proto::DeviceListEntry> devices) {
  DeviceKeyMap map;
  for (const proto::DeviceListEntry& d : devices) map.insert_or_assign(d.device_id, d.identity_key);
  // Inserted last so that this device's own key replaces whatever the list gave for its id.
  if (ctx.keys) map.insert_or_assign(ctx.own, ctx.keys->identity.public_key());
  ctx.device_map = std::move(map);
}

sync::SyncResult<OpenedSync> open_sync_state(store::Store& store,
                                             std::shared_ptr<const crypto::DeviceKeySet> keys,
                                             std::span<const proto::DeviceListEntry> devices,
                                             std::shared_ptr<SharedContacts> contacts) {
  if (!keys) return std::unexpected(sync::SyncError::signing_failed());
  auto ctx = std::make_shared<SyncContext>();
  ctx->own = crypto::device_id(*keys);
  auto state = sync::sync_state_load(store, ctx->own);
  if (!state) return std::unexpected(std::move(state.error()));
  ctx->keys = std::move(keys);
  ctx->signer = sync::signer_of(ctx->keys->identity);
  ctx->contacts = std::move(contacts);
  ctx->full_resync = true;
  ctx->contacts_dirty = true;
  install_device_map(*ctx, devices);
  return OpenedSync{std::move(*state), std::move(ctx)};
}

void attach_sync(MailState& mail, OpenedSync opened) {
  mail.sync = std::move(opened.state);
  // The recorder takes its copy of the context pointer before the next line moves it away;
  // swapped, it would get a null pointer.
  mail.recorder = make_sync_recorder(opened.context);
  mail.sync_context = std::move(opened.context);
  mail.mailbox.journal = ChangeJournal{};
  mail.mailbox.journal.on = true;
}

}  // namespace vantrel::mail
