#include "vantrel/mail/sync/apply_contacts.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/store/fanout_claims.hpp"

namespace vantrel::mail {

bool apply_contact_changes(SharedContacts& contacts, std::span<const sync::SyncOpRef> ops,
                           const proto::DeviceId& own) {
  if (ops.empty()) return false;
  auto keys = contacts.keys.write_blocking();
  auto state = contacts.state.write_blocking();
  ContactKeyBook working_keys = *keys;
  auto working_contacts = state->contacts;
  for (const sync::SyncOpRef& op : ops) {
    if (const auto* entry = std::get_if<sync::change::ContactEntry>(&op->change())) {
      const std::string key(entry->key.view());
      if (!entry->value) {
        working_contacts.erase(key);
        continue;
      }
      auto row = decode_contact_row(entry->value->view());
      if (row && row->first == key) working_contacts.insert_or_assign(key, std::move(row->second));
    } else if (const auto* keyed = std::get_if<sync::change::ContactKeysEntry>(&op->change())) {
      const std::string key(keyed->key.view());
      if (!keyed->value) {
        working_keys.erase(key);
        continue;
      }
      auto row = decode_contact_key_record(keyed->value->view());
      if (row && row->first == key) working_keys.insert_or_assign(key, std::move(row->second));
    }
  }
  *keys = std::move(working_keys);
  state->contacts = std::move(working_contacts);
  for (const sync::SyncOpRef& op : ops) {
    const auto* path = std::get_if<sync::change::PathValue>(&op->change());
    if (path == nullptr) continue;
    std::optional<proto::ByteView> value;
    if (path->value) value = path->value->view();
    (void)apply_synced_contact_key(*state, path->key.view(), value, own);
  }
  return true;
}

void apply_abuse_list(SharedAbuseState* abuse, std::string_view key,
                      std::optional<proto::ByteView> value, const proto::DeviceId& own,
                      std::uint64_t now) {
  if (abuse == nullptr || !value) return;
  const auto rest = key_rest(key, kAbuseSentPrefix);
  if (!rest) return;
  const auto device = parse_hex_id(*rest);
  if (!device || *device == own) return;
  auto record = decode_abuse_record(*value);
  if (!record) return;
  std::lock_guard lock(abuse->lock);
  abuse->state.store_device_list(*device, record->times.items(), now);
}

}  // namespace vantrel::mail
