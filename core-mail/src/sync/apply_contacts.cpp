/*
 * Applies synced changes to the contact book, the contact keys and the abuse counts of other
 * devices. Contact and key entries are replayed on copies under both write locks, and the copies
 * are moved into place before the path-valued ops run against the contacts state. Abuse lists take
 * a separate route under their own lock.
 */
#include "vantrel/mail/sync/apply_contacts.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/store/fanout_claims.hpp"

namespace vantrel::mail {

namespace {

// One entry op on a working map: an absent value removes the key; a value that decodes is stored
// only when the key inside it is the op's.
template <class Body, class Map, class Decode>
bool take_entry(const sync::SyncOpRef& op, Map& map, Decode decode) {
  const auto* body = std::get_if<Body>(&op->change());
  // False means the op is of another kind, so the caller can try the next type. A value that fails
  // to decode still returns true and leaves the map alone.
  if (body == nullptr) return false;
  const std::string key(body->key.view());
  if (!body->value) {
    map.erase(key);
    return true;
  }
  auto row = decode(body->value->view());
  if (row && row->first == key) map.insert_or_assign(key, std::move(row->second));
  return true;
}

}  // namespace

bool apply_contact_changes(SharedContacts& contacts, std::span<const sync::SyncOpRef> ops,
                           const proto::DeviceId& own) {
  if (ops.empty()) return false;
  // Keys are locked before state, as in record_contacts; the opposite order could deadlock with
  // it.
  auto keys = contacts.keys.write_blocking();
  auto state = contacts.state.write_blocking();
  ContactKeyBook working_keys = *keys;
  auto working_contacts = state->contacts;
  for (const sync::SyncOpRef& op : ops) {
    if (take_entry<sync::change::ContactEntry>(
            op, working_contacts, [](proto::ByteView v) { return decode_contact_row(v); })) {
      continue;
    }
    (void)take_entry<sync::change::ContactKeysEntry>(
        op, working_keys, [](proto::ByteView v) { return decode_contact_key_record(v); });
  }
  *keys = std::move(working_keys);
  state->contacts = std::move(working_contacts);
  // This pass works on the live state, so it follows the moves above, which would overwrite an
  // earlier change to the contacts.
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
  // This device's own reports live in `sent`, so its list must not also enter `others`.
  if (!device || *device == own) return;
  auto record = decode_abuse_record(*value);
  if (!record) return;
  std::lock_guard lock(abuse->lock);
  abuse->state.store_device_list(*device, record->times.items(), now);
}

}  // namespace vantrel::mail
