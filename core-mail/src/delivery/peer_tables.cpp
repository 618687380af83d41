#include "vantrel/mail/delivery/peer_tables.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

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
  static std::expected<void, crypto::CryptoError> ready(const PeerTables& t) {
    if (!t.hash_ready_) return std::unexpected(crypto::CryptoError::Rng);
    return {};
  }
};

namespace {

using Access = PeerTablesAccess;
using Read = std::shared_lock<std::shared_mutex>;
using Write = std::unique_lock<std::shared_mutex>;

std::expected<crypto::ShortHashKey, crypto::CryptoError> fresh_key() {
  return crypto::short_hash_key_random();
}

// Replaces a section's value under its write lock; the old value is released after the lock.
template <class Section, class T>
void swap_in(Section& section, T value) {
  {
    Write lock(section.mutex);
    std::swap(section.value, value);
  }
}

template <class Map>
auto find_copy(const Map& map, const typename Map::key_type& key)
    -> std::optional<typename Map::mapped_type> {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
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

std::size_t KeyedHash::operator()(const std::string& s) const {
  return static_cast<std::size_t>(crypto::short_hash(
      key, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
}

PeerTables::PeerTables() {
  if (auto key = crypto::short_hash_key_random()) {
    hash_key_ = *key;
    hash_ready_ = true;
  }
  contact_directory_.value = std::make_shared<const ContactDirectory>();
}

HashedKey PeerTables::hashed(const NodeKey& key) const {
  return HashedKey{key, crypto::short_hash(hash_key_, key)};
}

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

std::expected<void, crypto::CryptoError> rebuild_peer_tables(PeerTables& tables,
                                                             const ContactKeyBook& book,
                                                             const ContactLists& lists) {
  if (auto r = Access::ready(tables); !r) return r;
  auto text_key = fresh_key();
  if (!text_key) return std::unexpected(text_key.error());
  auto dir = std::make_shared<ContactDirectory>();
  dir->by_address = keyed_map<std::string, ContactEntry>(*text_key);
  dir->by_address.reserve(lists.contacts.size());
  dir->by_digest.reserve(lists.contacts.size());

  const auto skip = [](ContactSkip why) {
    VANTREL_EVENT(rt::log::Level::Warn, kLogTarget, "contact_skipped",
                  {"reason", contact_skip_name(why)});
  };
  for (const auto& [text, contact] : lists.contacts) {
    auto address = proto::parse_user_address(contact.address);
    if (!address) {
      skip(ContactSkip::Unparsable);
      continue;
    }
    const std::string canonical = proto::fmt_user_address(*address);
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
    const auto sendable = sendable_devices(entry);
    const bool disabled = lists.disabled.contains(canonical);
    ContactEntry ce{{}, entry.user_digest, entry.pending_change.has_value() || disabled, disabled};
    ce.devices.reserve(entry.device_list.devices.size());
    for (const auto& d : entry.device_list.devices.items()) {
      auto key = crypto::hybrid_public_key_from_bytes(d.identity_key.view());
      if (!key) continue;
      auto device = std::make_shared<PeerDevice>();
      device->address = contact.address;
      device->identity = *key;
      device->user_digest = entry.user_digest;
      device->device_id = d.device_id;
      device->entry_value = d.dh_identity;
      device->node_key = node_key_of(*key);
      const auto s = std::ranges::find_if(
          sendable, [&](const SendableDevice& x) { return x.device->device_id == d.device_id; });
      device->confirmed = s != sendable.end();
      if (device->confirmed && s->prekey != nullptr) device->prekey = *s->prekey;
      SharedPeerDevice shared = std::move(device);
      dir->by_node_key.insert_or_assign(tables.hashed(shared->node_key), shared);
      ce.devices.push_back(std::move(shared));
    }
    if (contact.watch_key && !lists.blocked.contains(canonical) && !disabled) {
      dir->watch_list.push_back({entry.user_digest, *contact.watch_key});
    }
    dir->by_digest.insert_or_assign(tables.hashed(entry.user_digest), contact.address);
    dir->by_address.insert_or_assign(contact.address, std::move(ce));
  }
  swap_in(Access::directory(tables), std::shared_ptr<const ContactDirectory>(std::move(dir)));
  return {};
}

std::expected<void, crypto::CryptoError> set_own_devices(PeerTables& tables,
                                                         std::vector<SharedPeerDevice> devices) {
  if (auto r = Access::ready(tables); !r) return r;
  NodeMap<SharedPeerDevice> map;
  for (auto& d : devices) {
    if (d != nullptr) map.insert_or_assign(tables.hashed(d->node_key), std::move(d));
  }
  swap_in(Access::own(tables), std::move(map));
  return {};
}

std::expected<void, crypto::CryptoError> set_pending_peers(
    PeerTables& tables, std::vector<std::pair<NodeKey, std::string>> peers) {
  if (auto r = Access::ready(tables); !r) return r;
  NodeMap<std::string> map;
  for (auto& [k, address] : peers) map.insert_or_assign(tables.hashed(k), std::move(address));
  swap_in(Access::pending(tables), std::move(map));
  return {};
}

void set_archive_node(PeerTables& tables, std::optional<NodeKey> key) {
  auto& section = Access::archive(tables);
  Write lock(section.mutex);
  section.value.key = key;
}

SharedPeerDevice peer_table_get(const PeerTables& tables, const NodeKey& key) {
  const HashedKey k = tables.hashed(key);
  const auto& dir = Access::directory(tables);
  Read dir_lock(dir.mutex);
  const auto it = dir.value->by_node_key.find(k);
  if (it != dir.value->by_node_key.end()) return it->second;
  const auto& own = Access::own(tables);
  Read own_lock(own.mutex);
  const auto o = own.value.find(k);
  return o == own.value.end() ? nullptr : o->second;
}

namespace {

bool own_contains(const PeerTables& tables, const HashedKey& k) {
  const auto& own = Access::own(tables);
  Read lock(own.mutex);
  return own.value.contains(k);
}

}  // namespace

bool is_own_device(const PeerTables& tables, const NodeKey& key) {
  return own_contains(tables, tables.hashed(key));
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
  const std::string key(address);
  Read lock(dir.mutex);
  return find_copy(dir.value->by_address, key);
}

std::optional<std::string> address_of_digest(const PeerTables& tables,
                                             const proto::Digest32& user_digest) {
  const auto& dir = Access::directory(tables);
  const HashedKey k = tables.hashed(user_digest);
  Read lock(dir.mutex);
  return find_copy(dir.value->by_digest, k);
}

std::optional<std::string> pending_peer_address(const PeerTables& tables, const NodeKey& key) {
  const HashedKey k = tables.hashed(key);
  const auto& pending = Access::pending(tables);
  Read lock(pending.mutex);
  return find_copy(pending.value, k);
}

SharedPeerDevice device_of_peer(const PeerTables& tables, std::string_view address,
                                const NodeKey& key) {
  SharedPeerDevice d = peer_table_get(tables, key);
  if (d == nullptr || !d->confirmed || d->address != address) return nullptr;
  return d;
}

PeerClass classify_peer_key(const PeerTables& tables, const NodeKey& key) {
  const HashedKey k = tables.hashed(key);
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
