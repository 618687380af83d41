#pragma once
// What the recorder needs besides the mail state: the signer made from the own key set, the
// account's device map, the shared contact book, the abuse-report state and the two one-shot
// flags. Held by `MailState::sync_context` beside its `sync` once sync is open.

#include <map>
#include <memory>
#include <span>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/sync/contact_sync.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/sync/sync_op.hpp"

namespace vantrel::mail {

using DeviceKeyMap = std::map<proto::DeviceId, proto::HybridPublicKey>;

struct SyncContext {
  std::shared_ptr<const crypto::DeviceKeySet> keys;  // kept alive for the signer
  proto::DeviceId own{};
  sync::SyncSigner signer;
  DeviceKeyMap device_map;
  std::shared_ptr<SharedContacts> contacts;  // may be null: no contact steps
  std::shared_ptr<SharedAbuseState> abuse;   // empty until the device list job fills it
  bool full_resync = true;                   // the next recording compares everything
  bool contacts_dirty = true;                // the next recording stages the contacts
};

// Replaces the map by the list's devices, then sets the own entry from the own key set.
void install_device_map(SyncContext& ctx, std::span<const proto::DeviceListEntry> devices);

struct OpenedSync {
  sync::SyncState state;
  std::shared_ptr<SyncContext> context;
};

// Loads the own replica's state from the store and builds its context (signer, contacts, both
// flags set, the device map installed).
sync::SyncResult<OpenedSync> open_sync_state(store::Store& store,
                                             std::shared_ptr<const crypto::DeviceKeySet> keys,
                                             std::span<const proto::DeviceListEntry> devices,
                                             std::shared_ptr<SharedContacts> contacts);

// Installs an opened state into the mail state: the state, the context, the recorder over it,
// and the change journal switched on (started empty).
void attach_sync(MailState& mail, OpenedSync opened);

}  // namespace vantrel::mail
