#pragma once
// The contact book, the contact keys, the four contact lists and the other devices' abuse-report
// lists taken from the sync log after a merge.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/sync/contact_sync.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

// The ContactEntry, ContactKeysEntry and "contacts/" PathValue ops of one batch, in accepted
// order. Both structures are taken for writing in the order every holder takes them (the key
// book, then the contacts state); entries are applied to working copies that replace the
// structures only once all are read: an absent value removes the key, a value is stored only
// when it decodes and carries the op's own key. Then the list keys go through
// `apply_synced_contact_key`. True when there was anything to apply.
bool apply_contact_changes(SharedContacts& contacts, std::span<const sync::SyncOpRef> ops,
                           const proto::DeviceId& own);

// Another device's "abuse/sent/" list: skipped for the own device, a key or value that does not
// read, or without an abuse-report state; otherwise its times still in the window replace that
// device's list.
void apply_abuse_list(SharedAbuseState* abuse, std::string_view key,
                      std::optional<proto::ByteView> value, const proto::DeviceId& own,
                      std::uint64_t now);

}  // namespace vantrel::mail
