#pragma once
// The store's key hierarchy. Every item has its own random 32-byte key. Item keys sit in 1,024
// key buckets (an item's bucket is the first 10 bits of its id); each bucket is sealed under its
// own bucket key. The bucket keys are sealed together under the epoch key (the key-store
// record), and the epoch key is wrapped by the master key. The key store keeps two wrap slots:
// an epoch change writes the new wrap into the slot not in use and retires the old one, in the
// same database transaction as the new key-store record and the re-sealed buckets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/store/database.hpp"
#include "vantrel/store/item_id.hpp"
#include "vantrel/store/sealed_envelope.hpp"

namespace vantrel::store {

inline constexpr std::size_t kBucketCount = kKeyBucketCount;
// The largest number of item keys the store holds.
inline constexpr std::size_t kMaxItems = 16'777'215;
// The format version of the key-store records (wraps, key-store record, buckets).
inline constexpr std::uint8_t kKeyRecordFormat = 0;

// The in-memory item keys, kept per bucket in ascending id order. Keys are wiped when removed.
class ItemKeyMap {
 public:
  using Bucket = std::map<ItemId, crypto::Key32>;

  ItemKeyMap() : buckets_(kBucketCount) {}

  const crypto::Key32* find(const ItemId& id) const;
  bool contains(const ItemId& id) const { return find(id) != nullptr; }
  // False (and nothing changes) when the id is present already.
  bool insert(const ItemId& id, const crypto::Key32& key);
  // Removes the key and hands it over; none when absent.
  std::optional<crypto::Key32> take(const ItemId& id);
  const Bucket& bucket(std::uint16_t index) const { return buckets_[index]; }
  std::size_t size() const noexcept { return size_; }
  // The number of items the map may hold: kMaxItems, or less where a test sets it.
  std::size_t capacity() const noexcept { return capacity_; }
  void set_capacity(std::size_t capacity) noexcept { capacity_ = capacity; }
  bool full() const noexcept { return size_ >= capacity_; }
  void clear() noexcept;

 private:
  std::vector<Bucket> buckets_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kMaxItems;
};

// Removes one item's key from the map (wiping it).
void forget_item_key(ItemKeyMap& map, const ItemId& id);

// The bucket keys of one epoch, with the epoch key that seals them.
struct EpochKeys {
  std::uint64_t epoch = 0;
  crypto::Key32 epoch_key;
  std::vector<crypto::Key32> bucket_keys = std::vector<crypto::Key32>(kBucketCount);
};

// Fresh random epoch key and bucket keys at `epoch`; Crypto(Rng) when randomness fails.
StoreResult<EpochKeys> fresh_epoch_keys(std::uint64_t epoch);

// The keys of the next epoch: a fresh epoch key, the bucket keys kept except those of
// `renewed`, which get fresh random keys.
StoreResult<EpochKeys> next_epoch_keys(const EpochKeys& current,
                                       const std::vector<std::uint16_t>& renewed);

// Re-seals one key bucket (all keys of the map in that bucket) under its bucket key and writes
// its row; an empty bucket's row is deleted. Runs inside the caller's transaction.
StoreResult<void> save_key_bucket(Connection& connection, const ItemKeyMap& map,
                                  const std::vector<crypto::Key32>& bucket_keys,
                                  std::uint16_t index);

// Reads and opens every bucket row into `map`: Tampered("key bucket") when one does not open,
// Malformed("key bucket") when its content is not a bucket of that index.
StoreResult<void> load_key_buckets(Connection& connection,
                                   const std::vector<crypto::Key32>& bucket_keys, ItemKeyMap& map);

// Writes the key-store record of `keys` and the wrap of its epoch key under the master key into
// `slot` (0 or 1); the other slot is overwritten with random bytes. Inside a transaction.
StoreResult<void> write_key_store(Connection& connection, crypto::KeyView master_key,
                                  const EpochKeys& keys, std::uint8_t slot);

// The open key store: its keys and the slot whose wrap opened it.
struct OpenedKeyStore {
  EpochKeys keys;
  std::uint8_t slot = 0;
};

// Finds the wrap of the key-store record's epoch that opens under the master key (none:
// WrongMasterKey), then opens the record (Tampered("key store") when it does not open or is
// missing, Malformed("key store") when its content has the wrong form).
StoreResult<OpenedKeyStore> read_key_store(Connection& connection, crypto::KeyView master_key);

// Overwrites both wrap slots with one fresh random value of a wrap's length.
StoreResult<void> overwrite_key_wraps(Connection& connection);

}  // namespace vantrel::store
