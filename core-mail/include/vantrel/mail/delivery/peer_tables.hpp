#pragma once
// The engine's peer and device tables: which device owns a transport key, a contact's devices,
// the account's own other devices, peers with a contact request in progress, and the
// organisation's archive node. Four sections, each behind its own `std::shared_mutex`, held only
// to look up and copy, or to swap in a section built off to the side. Each map is hashed under
// its own fresh random key, since its keys come from peers. Device records are immutable and
// shared: one handed out stays valid after its table is replaced.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/primitives/short_hash.hpp"
#include "vantrel/mail/delivery/address_book.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/delivery/peer_reach.hpp"
#include "vantrel/mail/store/sessions.hpp"

namespace vantrel::mail {

// A device's transport key (`NodeKey`, address_book.hpp): the Ed25519 half of its identity key.

// A device's session keys, built on first use and kept beside the record they come from:
// building them checks the pre-key bundle's hybrid signature, which every message queued to the
// device and every stream it opens would otherwise check again. Lock-free: two first uses at
// once may both build, and the first to publish wins. A copy or an assignment starts empty, so a
// record copied and changed builds its own.
class PeerKeysCache {
 public:
  using Keys = std::optional<PeerDeviceKeys>;
  PeerKeysCache() = default;
  PeerKeysCache(const PeerKeysCache&) noexcept {}
  PeerKeysCache& operator=(const PeerKeysCache&) noexcept {
    clear();
    return *this;
  }
  ~PeerKeysCache() { clear(); }
  template <class Build>
  const Keys& get(Build&& build) const {
    if (const Keys* held = held_.load(std::memory_order_acquire)) return *held;
    auto made = std::make_unique<const Keys>(std::forward<Build>(build)());
    const Keys* expected = nullptr;
    if (held_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return *made.release();
    }
    return *expected;
  }

 private:
  void clear() noexcept { delete held_.exchange(nullptr, std::memory_order_acq_rel); }
  mutable std::atomic<const Keys*> held_{nullptr};
};

struct PeerDevice {
  std::string address;              // the owner's address text, as the key book holds it
  proto::HybridPublicKey identity;  // checked to parse
  proto::Digest32 user_digest{};
  proto::DeviceId device_id{};
  proto::X25519PublicKey entry_value;  // the list entry's value beside the id, unchanged
  std::optional<proto::PreKeyBundle> prekey;
  NodeKey node_key{};
  bool confirmed = false;  // one of the contact's sendable devices
  PeerKeysCache keys;      // what `peer_device_keys_of` answers, once built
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
// Transparent, so a lookup by a view copies nothing.
struct KeyedHash {
  using is_transparent = void;
  crypto::ShortHashKey key{};
  std::size_t operator()(std::string_view s) const;
};
template <class K, class V>
using KeyedMap = std::unordered_map<K, V, KeyedHash, std::equal_to<>>;
template <class K, class V>
KeyedMap<K, V> keyed_map(const crypto::ShortHashKey& key) {
  return KeyedMap<K, V>(0, KeyedHash{key});
}

// The hash of a 32-byte key (a transport key or a user digest: fixed size, and as good as
// uniformly random to anyone without the secret key, yet chosen by peers) under the map's own
// random key: NH over the key's eight 32-bit words, whose collision chance for any two keys
// chosen without the hash key is at most 2^-32, then a 64-bit finaliser spreading the sum over
// every bit. Four multiplications instead of a SipHash per lookup.
struct NodeKeyHash {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t operator()(const std::array<std::uint8_t, 32>& k) const noexcept {
    std::uint32_t w[8];
    std::memcpy(w, k.data(), sizeof w);
    std::uint64_t sum = 0;
    for (int i = 0; i < 8; i += 2) {
      sum += static_cast<std::uint64_t>(w[i] + key[i]) * (w[i + 1] + key[i + 1]);
    }
    sum ^= sum >> 33;
    sum *= 0xff51afd7ed558ccdULL;
    sum ^= sum >> 33;
    sum *= 0xc4ceb9fe1a85ec53ULL;
    sum ^= sum >> 33;
    return sum;
  }
};
// A fresh hash key for a map (Rng when the random source fails).
std::expected<NodeKeyHash, crypto::CryptoError> node_key_hash_random();

// A map from 32-byte keys, filled once and then only read (the sections replace whole maps):
// open addressing with linear probing in a power-of-two table kept at most half full, and one
// control byte per slot (0 empty, else 0x80 and the hash's top seven bits). A miss usually reads
// one control byte, a hit one slot; no division, no node per entry.
template <class V>
class NodeMap {
 public:
  using key_type = std::array<std::uint8_t, 32>;
  using mapped_type = V;
  using value_type = std::pair<key_type, V>;

  class const_iterator {
   public:
    const value_type& operator*() const { return map_->slots_[i_]; }
    const value_type* operator->() const { return &map_->slots_[i_]; }
    const_iterator& operator++() {
      i_ = map_->next_used(i_ + 1);
      return *this;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class NodeMap;
    const_iterator(const NodeMap* map, std::size_t i) : map_(map), i_(i) {}
    const NodeMap* map_ = nullptr;
    std::size_t i_ = 0;
  };

  NodeMap() = default;
  explicit NodeMap(NodeKeyHash hash) : hash_(hash) {}
  NodeMap(const NodeMap&) = default;
  NodeMap& operator=(const NodeMap&) = default;
  NodeMap(NodeMap&& o) noexcept
      : hash_(o.hash_),
        ctrl_(std::move(o.ctrl_)),
        slots_(std::move(o.slots_)),
        size_(std::exchange(o.size_, 0)) {
    o.ctrl_.clear();
    o.slots_.clear();
  }
  NodeMap& operator=(NodeMap&& o) noexcept {
    if (this != &o) {
      hash_ = o.hash_;
      ctrl_ = std::move(o.ctrl_);
      slots_ = std::move(o.slots_);
      size_ = std::exchange(o.size_, 0);
      o.ctrl_.clear();
      o.slots_.clear();
    }
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const { return {this, next_used(0)}; }
  const_iterator end() const { return {this, ctrl_.size()}; }

  void reserve(std::size_t n) {
    if (n * 2 <= ctrl_.size()) return;
    std::size_t capacity = 8;
    while (capacity < n * 2) capacity *= 2;
    rehash(capacity);
  }
  // A later value for a key replaces the earlier one. As with the standard maps, `value` is
  // taken by reference, so the key may lie inside it.
  template <class M>
  void insert_or_assign(const key_type& key, M&& value) {
    reserve(size_ + 1);
    const std::uint64_t h = hash_(key);
    const std::uint8_t tag = tag_of(h);
    const std::size_t mask = ctrl_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      if (ctrl_[i] == 0) {
        ctrl_[i] = tag;
        slots_[i].first = key;
        slots_[i].second = std::forward<M>(value);
        ++size_;
        return;
      }
      if (ctrl_[i] == tag && same_key(slots_[i].first, key)) {
        slots_[i].second = std::forward<M>(value);
        return;
      }
    }
  }
  const V* find(const key_type& key) const noexcept {
    if (ctrl_.empty()) return nullptr;
    const std::uint64_t h = hash_(key);
    const std::uint8_t tag = tag_of(h);
    const std::size_t mask = ctrl_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint8_t c = ctrl_[i];
      if (c == 0) return nullptr;
      if (c == tag && same_key(slots_[i].first, key)) return &slots_[i].second;
    }
  }
  bool contains(const key_type& key) const noexcept { return find(key) != nullptr; }

 private:
  static std::uint8_t tag_of(std::uint64_t h) noexcept {
    return static_cast<std::uint8_t>(0x80U | (h >> 57));
  }
  static bool same_key(const key_type& a, const key_type& b) noexcept {
    std::uint64_t x[4];
    std::uint64_t y[4];
    std::memcpy(x, a.data(), sizeof x);
    std::memcpy(y, b.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }
  std::size_t next_used(std::size_t i) const noexcept {
    while (i < ctrl_.size() && ctrl_[i] == 0) ++i;
    return i;
  }
  void rehash(std::size_t capacity) {
    std::vector<std::uint8_t> ctrl(capacity, 0);
    std::vector<value_type> slots(capacity);
    std::swap(ctrl, ctrl_);
    std::swap(slots, slots_);
    size_ = 0;
    for (std::size_t i = 0; i < ctrl.size(); ++i) {
      if (ctrl[i] != 0) insert_or_assign(slots[i].first, std::move(slots[i].second));
    }
  }

  NodeKeyHash hash_;
  std::vector<std::uint8_t> ctrl_;
  std::vector<value_type> slots_;
  std::size_t size_ = 0;
};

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
