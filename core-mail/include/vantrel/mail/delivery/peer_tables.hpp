#pragma once
// The engine's peer and device tables: which device owns a transport key, a contact's devices,
// the account's own other devices, peers with a contact request in progress, and the
// organisation's archive node. Four sections, each behind its own `std::shared_mutex`, held only
// to look up and copy, or to swap in a section built off to the side. Maps are hashed with
// SipHash under a fresh random key per map, since their keys come from peers. Device records are
// immutable and shared: one handed out stays valid after its table is replaced.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/primitives/short_hash.hpp"
#include "vantrel/mail/delivery/address_book.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/delivery/peer_reach.hpp"

namespace vantrel::mail {

// A device's transport key (`NodeKey`, address_book.hpp): the Ed25519 half of its identity key.

struct PeerDevice {
  std::string address;              // the owner's address text, as the key book holds it
  proto::HybridPublicKey identity;  // checked to parse
  proto::Digest32 user_digest{};
  proto::DeviceId device_id{};
  proto::X25519PublicKey entry_value;  // the list entry's value beside the id, unchanged
  std::optional<proto::PreKeyBundle> prekey;
  NodeKey node_key{};
  bool confirmed = false;  // one of the contact's sendable devices
};
using SharedPeerDevice = std::shared_ptr<const PeerDevice>;

// The node key of an identity key: its first 32 bytes.
NodeKey node_key_of(const proto::HybridPublicKey& identity);

struct ContactEntry {
  std::vector<SharedPeerDevice> devices;  // in the contact's list order
  proto::Digest32 user_digest{};
  bool on_hold = false;  // a key change waits, or the contact is disabled
  bool disabled = false;
};

// One element of the presence watch list: the user digest, then the watch key (64 bytes).
struct WatchEntry {
  proto::Digest32 user_digest{};
  WatchKey watch_key{};
  std::array<std::uint8_t, 64> bytes() const;
  friend bool operator==(const WatchEntry&, const WatchEntry&) = default;
};

enum class PeerClass : std::uint8_t { Known = 0, Stranger = 1, StrangerClosed = 2 };

// SipHash of a text under the map's own key. Deliberately not noexcept: the standard map then
// keeps each node's hash, so a lookup hashes once instead of once per node it passes.
struct KeyedHash {
  crypto::ShortHashKey key{};
  std::size_t operator()(const std::string& s) const;
};
template <class K, class V>
using KeyedMap = std::unordered_map<K, V, KeyedHash>;
template <class K, class V>
KeyedMap<K, V> keyed_map(const crypto::ShortHashKey& key) {
  return KeyedMap<K, V>(0, KeyedHash{key});
}

// A 32-byte key with its SipHash under the tables' own random key, computed once per lookup and
// used for every section the lookup reads.
struct HashedKey {
  NodeKey key{};
  std::uint64_t hash = 0;
  friend bool operator==(const HashedKey& a, const HashedKey& b) { return a.key == b.key; }
};
struct HashedKeyHash {
  std::size_t operator()(const HashedKey& k) const { return static_cast<std::size_t>(k.hash); }
};
template <class V>
using NodeMap = std::unordered_map<HashedKey, V, HashedKeyHash>;

struct ContactDirectory {
  std::vector<WatchEntry> watch_list;
  NodeMap<SharedPeerDevice> by_node_key;
  KeyedMap<std::string, ContactEntry> by_address;
  NodeMap<std::string> by_digest;  // user digest to address text
};

class PeerTables {
 public:
  PeerTables();
  PeerTables(const PeerTables&) = delete;
  PeerTables& operator=(const PeerTables&) = delete;

  // The key with its hash under this table's key.
  HashedKey hashed(const NodeKey& key) const;

 private:
  template <class T>
  struct Section {
    mutable std::shared_mutex mutex;
    T value;
  };
  struct ArchiveNode {
    std::optional<NodeKey> key;
    bool open = true;
  };
  // Drawn once; false when the random source failed, and then nothing can be stored.
  bool hash_ready_ = false;
  crypto::ShortHashKey hash_key_{};
  Section<NodeMap<SharedPeerDevice>> own_devices_;
  Section<NodeMap<std::string>> pending_peers_;
  Section<std::shared_ptr<const ContactDirectory>> contact_directory_;
  Section<ArchiveNode> archive_node_;

  friend struct PeerTablesAccess;
};

std::shared_ptr<PeerTables> new_peer_tables();

// Why the rebuild left a contact out (logged as "contact_skipped" with this reason).
enum class ContactSkip : std::uint8_t {
  Unparsable = 0,  // the address text does not parse
  Deleted = 1,
  NoKeys = 2,          // no key-book entry for the handle
  AddressDiffers = 3,  // the entry's address text is another
};
std::string_view contact_skip_name(ContactSkip s) noexcept;

// Builds a new contact directory from the key book and the lists (identity keys parsed once
// each; a device whose key does not parse is left out) and swaps it in. The caller holds read
// access to both for the call. Rng when no hash key could be drawn (the old directory stays);
// so do the setters.
std::expected<void, crypto::CryptoError> rebuild_peer_tables(PeerTables& tables,
                                                             const ContactKeyBook& book,
                                                             const ContactLists& lists);
// Replace the own devices (later records win for one key) and the pending peers.
std::expected<void, crypto::CryptoError> set_own_devices(PeerTables& tables,
                                                         std::vector<SharedPeerDevice> devices);
std::expected<void, crypto::CryptoError> set_pending_peers(
    PeerTables& tables, std::vector<std::pair<NodeKey, std::string>> peers);
void set_archive_node(PeerTables& tables, std::optional<NodeKey> key);

// The contact directory's record first, then the own devices'.
SharedPeerDevice peer_table_get(const PeerTables& tables, const NodeKey& key);
bool is_own_device(const PeerTables& tables, const NodeKey& key);
std::vector<SharedPeerDevice> own_devices_all(const PeerTables& tables);
SharedPeerDevice own_device_by_id(const PeerTables& tables, const proto::DeviceId& id);
std::vector<proto::DeviceId> own_device_ids(const PeerTables& tables);  // ascending
// The contact directory's device ids, then the own devices'; neither sorted nor unique. A list,
// not a keep set: a prune keeps `device_keep_set`.
std::vector<proto::DeviceId> device_map_collect(const PeerTables& tables);
std::vector<WatchEntry> presence_watch_list(const PeerTables& tables);
// The current contact directory; a later rebuild swaps in another and leaves this one whole.
std::shared_ptr<const ContactDirectory> contact_directory(const PeerTables& tables);
std::vector<ContactEntry> contact_entries_all(const PeerTables& tables);
std::optional<ContactEntry> label_keyed_lookup(const PeerTables& tables, std::string_view address);
std::optional<std::string> address_of_digest(const PeerTables& tables,
                                             const proto::Digest32& user_digest);
std::optional<std::string> pending_peer_address(const PeerTables& tables, const NodeKey& key);
// The record of `key` only when it is one of `address`'s confirmed devices.
SharedPeerDevice device_of_peer(const PeerTables& tables, std::string_view address,
                                const NodeKey& key);
// Known for a contact's device, an own device, the archive node or a pending peer (each section
// read in that order); otherwise Stranger while the archive node is open, else StrangerClosed.
PeerClass classify_peer_key(const PeerTables& tables, const NodeKey& key);

}  // namespace vantrel::mail
