#pragma once
// The account's mail state: the mailbox, the outbox, the optional sync state and the recorder
// that turns a job's mailbox changes into sync operations. Opened from the store once per session
// and afterwards changed only by store jobs under the mail-state lock.

#include <cstdint>
#include <functional>
#include <optional>

#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

// Appends to the sync log the operations for what the job changed in the mailbox (reading and
// clearing its journal); run after every job body while a sync state is present. Its failure is
// dropped by the job frame.
using SyncRecorder = std::function<store::StoreResult<void>(
    sync::SyncState&, store::Store&, Mailbox&, const OutboxMap&, std::uint64_t engine_now)>;

struct MailState {
  Mailbox mailbox;
  OutboxMap outbox;
  std::optional<sync::SyncState> sync;
  SyncRecorder recorder;  // empty: nothing is recorded
  // Set when a job stopped in the middle of its body: the state may not match the store, so the
  // next job rebuilds it from the store before it runs.
  bool stale = false;
};

// The mail-state item: the owner of "mail_state" row 1, which is created under a new item (with
// the empty meta) when it is missing. The row's payload is not decoded.
MailResult<store::ItemId> load_mail_state(store::Store& store);

// The rows of "mail_state" the mailbox keeps, decoded; an absent row is its default.
struct MailStateRows {
  proto::MailboxMeta meta;
  proto::RetentionRecord retention;
  proto::MailPrivacy privacy;
};
MailResult<MailStateRows> read_mail_state_rows(store::Store& store);

// The mailbox: the mail-state item, its rows and every "mail_item" row (in one scan). A record
// that does not decode, carries more than 100 references or another id than its row is Malformed
// "mail record"; the meta, retention and privacy rows fail as "mailbox meta", "retention" and
// "privacy". The journal starts off, the last sweep none.
MailResult<Mailbox> open_mailbox(store::Store& store);

// The whole mail state: the mailbox, the outbox, and the sync state when `sync_replica` is given
// (its load failure is Store for a store failure, else Malformed "sync").
MailResult<MailState> open_mail_state(store::Store& store,
                                      std::optional<proto::DeviceId> sync_replica = std::nullopt,
                                      SyncRecorder recorder = {});

}  // namespace vantrel::mail
