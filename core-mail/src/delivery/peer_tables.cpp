#include "vantrel/mail/delivery/peer_tables.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::mail {

constexpr std::string_view kLogTarget = "vantrel::mail::peer_tables";

struct PeerTablesAccess {
  static auto& own(const PeerTables& t) { return t.own_devices_; }
  static auto& pending(const PeerTables& t) { return t.pending_peers_; }
  static auto& directory(const PeerTables& t) { return t.contact_directory_; }
  static auto& archive(const PeerTables& t) { return t.archive_node_; }
  static auto& own(PeerTables& t) { return t.own_devices_; }
  static auto& pending(PeerTables& t) { return t.pending_peers_; }
  static auto& directory(PeerTables& t) { return t.contact_directory_; }
  static auto& archive(PeerTables& t) { return t.archive_node_; }
};

namespace {

using Access = PeerTablesAccess;
using Read = std::shared_lock<std::shared_mutex>;
using Write = std::unique_lock<std::shared_mutex>;

// Replaces a section's value under its write lock; the old value is released after the lock.
template <class Section, class T>
void swap_in(Section& section, T value) {
  {
    Write lock(section.mutex);
    std::swap(section.value, value);
  }
}

template <class V>
std::optional<V> find_copy(const NodeMap<V>& map, const NodeKey& key) {
  const V* found = map.find(key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace

NodeKey node_key_of(const proto::HybridPublicKey& identity) {
  NodeKey key{};
  std::copy_n(identity.bytes.begin(), key.size(), key.begin());
  return key;
}

std::array<std::uint8_t, 64> WatchEntry::bytes() const {
  std::array<std::uint8_t, 64> out{};
  std::copy(user_digest.begin(), user_digest.end(), out.begin());
  std::copy(watch_key.begin(), watch_key.end(), out.begin() + 32);
  return out;
}

std::size_t KeyedHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(crypto::short_hash(
      key, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
}

std::expected<NodeKeyHash, crypto::CryptoError> node_key_hash_random() {
  std::array<std::uint8_t, sizeof(NodeKeyHash::key)> bytes{};
  if (auto r = crypto::random_fill(bytes); !r) return std::unexpected(r.error());
  NodeKeyHash h;
  std::memcpy(h.key.data(), bytes.data(), bytes.size());
  return h;
}

namespace {

template <class V>
std::expected<NodeMap<V>, crypto::CryptoError> fresh_node_map(std::size_t size) {
  auto hash = node_key_hash_random();
  if (!hash) return std::unexpected(hash.error());
  NodeMap<V> map(*hash);
  map.reserve(size);
  return map;
}

}  // namespace

// The empty maps built here hold nothing, so their hash keys do not matter until a setter
// replaces them with maps under fresh keys.
PeerTables::PeerTables() { contact_directory_.value = std::make_shared<const ContactDirectory>(); }

std::shared_ptr<PeerTables> new_peer_tables() { return std::make_shared<PeerTables>(); }

std::string_view contact_skip_name(ContactSkip s) noexcept {
  switch (s) {
    case ContactSkip::Unparsable:
      return "unparsable_address";
    case ContactSkip::Deleted:
      return "deleted";
    case ContactSkip::NoKeys:
      return "no_keys";
    case ContactSkip::AddressDiffers:
      return "address_differs";
  }
  return "unknown";
}

namespace {

// One device record to build: its owner's address, its key entry and list entry, and whether it
// is one of the contact's sendable devices, with its pre-key bundle if it has one.
struct DeviceToBuild {
  const std::string* address;
  const proto::ContactKeyEntry* entry;
  const proto::DeviceListEntry* device;
  bool confirmed;
  const proto::PreKeyBundle* prekey;
};

// The record of `b`, or none when its identity key does not parse.
SharedPeerDevice build_device(const DeviceToBuild& b) {
  auto key = crypto::hybrid_public_key_from_bytes(b.device->identity_key.view());
  if (!key) return nullptr;
  auto device = std::make_shared<PeerDevice>();
  device->address = *b.address;
  device->node_key = node_key_of(*key);
  device->identity = std::move(*key);
  device->user_digest = b.entry->user_digest;
  device->device_id = b.device->device_id;
  device->entry_value = b.device->dh_identity;
  device->confirmed = b.confirmed;
  if (b.confirmed && b.prekey != nullptr) device->prekey = *b.prekey;
  return device;
}

// Builds every record (none for one whose key does not parse). The key's point check is most of
// the work and the record's allocation and first touch (a copy of the pre-key bundle among it)
// most of the rest, so both run on a few threads; below a few hundred records, or when no thread
// can be started, on the calling thread alone. The result is the same either way; an exception
// of any thread is thrown here once every thread has ended.
std::vector<SharedPeerDevice> build_devices(const std::vector<DeviceToBuild>& todo) {
  std::vector<SharedPeerDevice> out(todo.size());
  constexpr std::size_t kPerThreadMin = 256;
  constexpr std::size_t kThreadsMax = 4;
  const std::size_t threads =
      std::min({kThreadsMax, std::max<std::size_t>(std::thread::hardware_concurrency(), 1),
                std::max<std::size_t>(todo.size() / kPerThreadMin, 1)});
  const std::size_t chunk = (todo.size() + threads - 1) / threads;
  std::vector<std::exception_ptr> failed(threads);
  const auto build_range = [&](std::size_t slot, std::size_t from, std::size_t to) {
    try {
      for (std::size_t i = from; i < to; ++i) out[i] = build_device(todo[i]);
    } catch (...) {
      failed[slot] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      const std::size_t from = t * chunk;
      const std::size_t to = std::min(todo.size(), from + chunk);
      if (from >= to) break;
      try {
        helpers.emplace_back([&build_range, t, from, to] { build_range(t, from, to); });
      } catch (const std::system_error&) {
        // No thread: the rest is built here.
        build_range(t, from, todo.size());
        break;
      }
    }
    build_range(0, 0, std::min(todo.size(), chunk));
  }  // the helpers join here
  for (const auto& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  return out;
}

// Whether the record `o` says what a rebuild would make of the list entry `d` of `entry` now, for
// the owner `address`, with that confirmation and pre-key bundle (none when not confirmed).
bool same_record(const PeerDevice& o, const proto::DeviceListEntry& d,
                 const proto::ContactKeyEntry& entry, const std::string& address, bool confirmed,
                 const proto::PreKeyBundle* prekey) {
  return o.device_id == d.device_id && o.user_digest == entry.user_digest &&
         o.confirmed == confirmed && o.entry_value == d.dh_identity && o.address == address &&
         o.prekey.has_value() == (prekey != nullptr) &&
         (prekey == nullptr || *o.prekey == *prekey) &&
         std::ranges::equal(o.identity.bytes, d.identity_key.view());
}

// Whether `old`, a contact's entry in the current directory under `address`, is what a rebuild
// would make of `entry` now: the same digest and hold, and every device of the list kept with
// the same record (id, key, list value, confirmation and pre-key bundle) in list order. The
// cheap fields are compared first; a contact with a device whose key did not parse is rebuilt.
bool entry_unchanged(const ContactEntry& old, const proto::ContactKeyEntry& entry,
                     const std::string& address, bool disabled) {
  const bool pending = entry.pending_change.has_value();
  const auto& items = entry.device_list.devices.items();
  if (old.user_digest != entry.user_digest || old.disabled != disabled ||
      old.on_hold != (pending || disabled) || old.devices.size() != items.size()) {
    return false;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const proto::DeviceListEntry& d = items[i];
    const bool confirmed = !pending && entry.confirmed_devices.contains(d.device_id);
    const proto::PreKeyBundle* prekey = nullptr;
    if (confirmed) {
      const auto b = entry.prekeys.find(d.device_id);
      if (b != entry.prekeys.end()) prekey = &b->second;
    }
    if (!same_record(*old.devices[i], d, entry, address, confirmed, prekey)) return false;
  }
  return true;
}

}  // namespace

std::expected<void, crypto::CryptoError> rebuild_peer_tables(PeerTables& tables,
                                                             const ContactKeyBook& book,
                                                             const ContactLists& lists) {
  auto text_key = crypto::short_hash_key_random();
  if (!text_key) return std::unexpected(text_key.error());
  auto by_node_key = fresh_node_map<SharedPeerDevice>(0);
  if (!by_node_key) return std::unexpected(by_node_key.error());
  auto by_digest = fresh_node_map<std::string>(lists.contacts.size());
  if (!by_digest) return std::unexpected(by_digest.error());
  auto dir = std::make_shared<ContactDirectory>();
  dir->by_node_key = std::move(*by_node_key);
  dir->by_digest = std::move(*by_digest);
  dir->by_address = keyed_map<std::string, ContactEntry>(*text_key);
  dir->by_address.reserve(lists.contacts.size());
  std::vector<SharedPeerDevice> devices;

  const auto skip = [](ContactSkip why) {
    VANTREL_EVENT(rt::log::Level::Warn, kLogTarget, "contact_skipped",
                  {"reason", contact_skip_name(why)});
  };
  // First the contacts that make it into the directory, in list order. A contact whose entry in
  // the current directory says the same as its key entry and lists keeps that entry whole (its
  // device records shared); only the others are built below.
  const std::shared_ptr<const ContactDirectory> previous = contact_directory(tables);
  struct Listed {
    const std::string* address;
    std::string canonical;
    const proto::ContactKeyEntry* entry;
    const ContactListEntry* contact;
    const ContactEntry* old;  // the current directory's entry, if any
    bool unchanged;           // and it still holds
    bool disabled;
    std::vector<SendableDevice> sendable;  // found once, for the records below
  };
  std::vector<Listed> listed;
  listed.reserve(lists.contacts.size());
  std::size_t device_count = 0;
  for (const auto& [text, contact] : lists.contacts) {
    auto address = proto::parse_user_address(contact.address);
    if (!address) {
      skip(ContactSkip::Unparsable);
      continue;
    }
    std::string canonical = proto::fmt_user_address(*address);
    if (lists.deleted.contains(canonical)) {
      skip(ContactSkip::Deleted);
      continue;
    }
    const auto found = book.find(address->handle);
    if (found == book.end()) {
      skip(ContactSkip::NoKeys);
      continue;
    }
    const proto::ContactKeyEntry& entry = found->second;
    if (entry.address.view() != contact.address) {
      skip(ContactSkip::AddressDiffers);
      continue;
    }
    const bool disabled = lists.disabled.contains(canonical);
    const auto found_old = previous->by_address.find(contact.address);
    const ContactEntry* old =
        found_old == previous->by_address.end() ? nullptr : &found_old->second;
    if (old != nullptr && entry_unchanged(*old, entry, contact.address, disabled)) {
      listed.push_back(
          {&contact.address, std::move(canonical), &entry, &contact, old, true, disabled, {}});
      continue;
    }
    device_count += entry.device_list.devices.size();
    listed.push_back({&contact.address, std::move(canonical), &entry, &contact, old, false,
                      disabled, sendable_devices(entry)});
  }
  // A device whose record in the current directory says the same (owner, key, list entry,
  // confirmation and pre-key bundle) keeps that record: its key was parsed then, and its session
  // keys, once built, stay with it. Only the devices a change touched are built again, all of
  // them up front (see `build_devices`).
  std::vector<SharedPeerDevice> kept(device_count);
  std::vector<DeviceToBuild> todo;
  std::vector<std::size_t> todo_at;  // the device (in build order) of each record built
  {
    std::size_t at = 0;
    for (const Listed& l : listed) {
      if (l.unchanged) continue;
      const std::vector<SendableDevice>& sendable = l.sendable;
      for (const auto& d : l.entry->device_list.devices.items()) {
        const auto s = std::ranges::find_if(
            sendable, [&](const SendableDevice& x) { return x.device->device_id == d.device_id; });
        const bool confirmed = s != sendable.end();
        const proto::PreKeyBundle* prekey = confirmed ? s->prekey : nullptr;
        if (l.old != nullptr) {
          for (const SharedPeerDevice& o : l.old->devices) {
            if (same_record(*o, d, *l.entry, *l.address, confirmed, prekey)) {
              kept[at] = o;
              break;
            }
          }
        }
        if (!kept[at]) {
          todo.push_back({l.address, l.entry, &d, confirmed, prekey});
          todo_at.push_back(at);
        }
        ++at;
      }
    }
  }
  {
    std::vector<SharedPeerDevice> built = build_devices(todo);
    for (std::size_t i = 0; i < todo_at.size(); ++i) kept[todo_at[i]] = std::move(built[i]);
  }

  std::size_t next_key = 0;
  for (const Listed& l : listed) {
    const proto::ContactKeyEntry& entry = *l.entry;
    const auto& contact = *l.contact;
    const std::string& canonical = l.canonical;
    const bool disabled = l.disabled;
    if (contact.watch_key && !lists.blocked.contains(canonical) && !disabled) {
      dir->watch_list.push_back({entry.user_digest, *contact.watch_key});
    }
    dir->by_digest.insert_or_assign(entry.user_digest, contact.address);
    if (l.unchanged) {
      devices.insert(devices.end(), l.old->devices.begin(), l.old->devices.end());
      dir->by_address.insert_or_assign(contact.address, *l.old);
      continue;
    }
    ContactEntry ce{{}, entry.user_digest, entry.pending_change.has_value() || disabled, disabled};
    ce.devices.reserve(entry.device_list.devices.size());
    for (std::size_t i = 0; i < entry.device_list.devices.size(); ++i) {
      const std::size_t at = next_key++;
      if (!kept[at]) continue;  // its key does not parse
      ce.devices.push_back(kept[at]);
      devices.push_back(std::move(kept[at]));
    }
    dir->by_address.insert_or_assign(contact.address, std::move(ce));
  }
  // Inserted after the records are built, in the same order (the last of one key wins), into a
  // table sized once for all of them.
  dir->by_node_key.reserve(devices.size());
  for (auto& d : devices) {
    const NodeKey key = d->node_key;
    dir->by_node_key.insert_or_assign(key, std::move(d));
  }
  swap_in(Access::directory(tables), std::shared_ptr<const ContactDirectory>(std::move(dir)));
  return {};
}

std::expected<void, crypto::CryptoError> set_own_devices(PeerTables& tables,
                                                         std::vector<SharedPeerDevice> devices) {
  auto map = fresh_node_map<SharedPeerDevice>(devices.size());
  if (!map) return std::unexpected(map.error());
  for (auto& d : devices) {
    if (d != nullptr) map->insert_or_assign(d->node_key, std::move(d));
  }
  swap_in(Access::own(tables), std::move(*map));
  return {};
}

std::expected<void, crypto::CryptoError> set_pending_peers(
    PeerTables& tables, std::vector<std::pair<NodeKey, std::string>> peers) {
  auto map = fresh_node_map<std::string>(peers.size());
  if (!map) return std::unexpected(map.error());
  for (auto& [k, address] : peers) map->insert_or_assign(k, std::move(address));
  swap_in(Access::pending(tables), std::move(*map));
  return {};
}

void set_archive_node(PeerTables& tables, std::optional<NodeKey> key) {
  auto& section = Access::archive(tables);
  Write lock(section.mutex);
  section.value.key = key;
}

SharedPeerDevice peer_table_get(const PeerTables& tables, const NodeKey& key) {
  const auto& k = key;
  const auto& dir = Access::directory(tables);
  Read dir_lock(dir.mutex);
  if (const auto* d = dir.value->by_node_key.find(k)) return *d;
  const auto& own = Access::own(tables);
  Read own_lock(own.mutex);
  const auto* o = own.value.find(k);
  return o == nullptr ? nullptr : *o;
}

namespace {

bool own_contains(const PeerTables& tables, const NodeKey& k) {
  const auto& own = Access::own(tables);
  Read lock(own.mutex);
  return own.value.contains(k);
}

}  // namespace

bool is_own_device(const PeerTables& tables, const NodeKey& key) {
  return own_contains(tables, key);
}

std::vector<SharedPeerDevice> own_devices_all(const PeerTables& tables) {
  const auto& own = Access::own(tables);
  Read lock(own.mutex);
  std::vector<SharedPeerDevice> out;
  out.reserve(own.value.size());
  for (const auto& [k, d] : own.value) out.push_back(d);
  return out;
}

SharedPeerDevice own_device_by_id(const PeerTables& tables, const proto::DeviceId& id) {
  const auto& own = Access::own(tables);
  Read lock(own.mutex);
  for (const auto& [k, d] : own.value) {
    if (d->device_id == id) return d;
  }
  return nullptr;
}

std::vector<proto::DeviceId> own_device_ids(const PeerTables& tables) {
  std::vector<proto::DeviceId> out;
  {
    const auto& own = Access::own(tables);
    Read lock(own.mutex);
    out.reserve(own.value.size());
    for (const auto& [k, d] : own.value) out.push_back(d->device_id);
  }
  std::ranges::sort(out);
  return out;
}

std::vector<proto::DeviceId> device_map_collect(const PeerTables& tables) {
  std::vector<proto::DeviceId> out;
  {
    const auto& dir = Access::directory(tables);
    Read lock(dir.mutex);
    for (const auto& [k, d] : dir.value->by_node_key) out.push_back(d->device_id);
  }
  const auto& own = Access::own(tables);
  Read lock(own.mutex);
  for (const auto& [k, d] : own.value) out.push_back(d->device_id);
  return out;
}

std::vector<WatchEntry> presence_watch_list(const PeerTables& tables) {
  const auto& dir = Access::directory(tables);
  Read lock(dir.mutex);
  return dir.value->watch_list;
}

std::shared_ptr<const ContactDirectory> contact_directory(const PeerTables& tables) {
  const auto& dir = Access::directory(tables);
  Read lock(dir.mutex);
  return dir.value;
}

std::vector<ContactEntry> contact_entries_all(const PeerTables& tables) {
  const auto& dir = Access::directory(tables);
  Read lock(dir.mutex);
  std::vector<ContactEntry> out;
  out.reserve(dir.value->by_address.size());
  for (const auto& [a, e] : dir.value->by_address) out.push_back(e);
  return out;
}

std::optional<ContactEntry> label_keyed_lookup(const PeerTables& tables, std::string_view address) {
  const auto& dir = Access::directory(tables);
  Read lock(dir.mutex);
  const auto& map = dir.value->by_address;
  const auto it = map.find(address);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> address_of_digest(const PeerTables& tables,
                                             const proto::Digest32& user_digest) {
  const auto& dir = Access::directory(tables);
  Read lock(dir.mutex);
  return find_copy(dir.value->by_digest, user_digest);
}

std::optional<std::string> pending_peer_address(const PeerTables& tables, const NodeKey& key) {
  const auto& pending = Access::pending(tables);
  Read lock(pending.mutex);
  return find_copy(pending.value, key);
}

SharedPeerDevice device_of_peer(const PeerTables& tables, std::string_view address,
                                const NodeKey& key) {
  SharedPeerDevice d = peer_table_get(tables, key);
  if (d == nullptr || !d->confirmed || d->address != address) return nullptr;
  return d;
}

PeerClass classify_peer_key(const PeerTables& tables, const NodeKey& key) {
  const auto& k = key;
  {
    const auto& dir = Access::directory(tables);
    Read lock(dir.mutex);
    if (dir.value->by_node_key.contains(k)) return PeerClass::Known;
  }
  if (own_contains(tables, k)) return PeerClass::Known;
  bool open = true;
  {
    const auto& archive = Access::archive(tables);
    Read lock(archive.mutex);
    if (archive.value.key == key) return PeerClass::Known;
    open = archive.value.open;
  }
  {
    const auto& pending = Access::pending(tables);
    Read lock(pending.mutex);
    if (pending.value.contains(k)) return PeerClass::Known;
  }
  return open ? PeerClass::Stranger : PeerClass::StrangerClosed;
}

}  // namespace vantrel::mail
