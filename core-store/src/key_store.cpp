/*
 * Keeps the item keys in memory by bucket and stores them in the database under a chain of keys.
 * The master key seals the epoch key (the wrap), the epoch key seals the bucket keys (the
 * key-store record), and a bucket key seals the item keys of its bucket. Opening follows the same
 * chain: read_key_store recovers the epoch and bucket keys, which load_key_buckets then needs to
 * fill an ItemKeyMap. Nothing here begins a transaction, so writes that must land together need
 * one from the caller.
 */
#include "vantrel/store/key_store.hpp"

#include <string_view>

namespace vantrel::store {

namespace {

// The three labels keep the record kinds apart and are part of what is sealed against: changing
// one makes the records already stored under it impossible to open.
constexpr std::string_view kWrapLabel = "vantrel/v1/store-key-wrap";
constexpr std::string_view kKeyStoreLabel = "vantrel/v1/store-key-store";
constexpr std::string_view kBucketLabel = "vantrel/v1/store-key-bucket";
// One entry of a key-bucket record: a 16-byte id and its 32-byte key.
constexpr std::size_t kEntrySize = 16 + 32;

// A wrap or key-store record: the epoch it belongs to and the envelope.
struct EpochEnvelope {
  // Stored in the clear beside the envelope, so that read_key_store can match a wrap to the
  // key-store record and rebuild the labelled bytes before opening either.
  std::uint64_t epoch = 0;
  SealedEnvelope envelope;
  VANTREL_FIELDS(epoch, envelope)
};

// A key-bucket row.
struct BucketRecord {
  SealedEnvelope envelope;
  VANTREL_FIELDS(envelope)
};

// The label followed by the big-endian bytes of `value` (`width` bytes).
Bytes labelled(std::string_view label, std::uint64_t value, int width) {
  Bytes ad(label.begin(), label.end());
  // Highest byte first: value 258 at width 2 appends 0x01, 0x02. Sealing and opening must use the
  // same width, 2 for a bucket index and 8 for an epoch.
  for (int i = width - 1; i >= 0; --i) ad.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return ad;
}

StoreError crypto_failure(crypto::CryptoError e) { return StoreError::crypto_error(e); }

StoreResult<Bytes> encode_record(const auto& record, std::string_view label) {
  auto bytes = proto::encode_versioned(record);
  if (!bytes) return std::unexpected(StoreError::malformed(label));
  return std::move(*bytes);
}

}  // namespace

// The pointer refers to the map's own entry, so it must not be used after that id is taken or the
// map cleared; null means the id is absent.
const crypto::Key32* ItemKeyMap::find(const ItemId& id) const {
  const Bucket& b = buckets_[bucket_index(id)];
  auto it = b.find(id);
  return it == b.end() ? nullptr : &it->second;
}

bool ItemKeyMap::insert(const ItemId& id, const crypto::Key32& key) {
  // try_emplace leaves a key already held for this id unchanged; the caller learns of the
  // duplicate from the false result, and size_ counts only new entries.
  auto [it, inserted] = buckets_[bucket_index(id)].try_emplace(id, key);
  if (inserted) ++size_;
  return inserted;
}

std::optional<crypto::Key32> ItemKeyMap::take(const ItemId& id) {
  Bucket& b = buckets_[bucket_index(id)];
  auto it = b.find(id);
  if (it == b.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry that `it` points to.
  std::optional<crypto::Key32> key(std::move(it->second));
  b.erase(it);
  --size_;
  return key;
}

void ItemKeyMap::clear() noexcept {
  for (auto& b : buckets_) b.clear();
  size_ = 0;
}

// An id without a key is no error.
void forget_item_key(ItemKeyMap& map, const ItemId& id) { (void)map.take(id); }

StoreResult<EpochKeys> fresh_epoch_keys(std::uint64_t epoch) {
  EpochKeys keys;
  keys.epoch = epoch;
  if (auto r = crypto::random_fill(keys.epoch_key.writable()); !r) {
    return std::unexpected(crypto_failure(r.error()));
  }
  for (auto& k : keys.bucket_keys) {
    if (auto r = crypto::random_fill(k.writable()); !r) {
      return std::unexpected(crypto_failure(r.error()));
    }
  }
  return keys;
}

// Draws a new epoch key and new keys for the buckets in `renewed`; the others carry over, so their
// rows still open. A renewed bucket has to be saved again under its new key, or load_key_buckets
// will report its row as tampered. The numbers in `renewed` index bucket_keys unchecked and must
// be below kBucketCount.
StoreResult<EpochKeys> next_epoch_keys(const EpochKeys& current,
                                       const std::vector<std::uint16_t>& renewed) {
  // Adding one to the largest epoch would wrap to 0 and reuse old epoch numbers.
  if (current.epoch == UINT64_MAX) return std::unexpected(StoreError::too_large("epoch"));
  EpochKeys next;
  next.epoch = current.epoch + 1;
  next.bucket_keys = current.bucket_keys;
  if (auto r = crypto::random_fill(next.epoch_key.writable()); !r) {
    return std::unexpected(crypto_failure(r.error()));
  }
  for (const std::uint16_t i : renewed) {
    if (auto r = crypto::random_fill(next.bucket_keys[i].writable()); !r) {
      return std::unexpected(crypto_failure(r.error()));
    }
  }
  return next;
}

StoreResult<void> save_key_bucket(Connection& connection, const ItemKeyMap& map,
                                  const std::vector<crypto::Key32>& bucket_keys,
                                  std::uint16_t index) {
  const ItemKeyMap::Bucket& bucket = map.bucket(index);
  // An empty bucket has no row: load_key_buckets rejects a record with a count of 0.
  if (bucket.empty()) {
    auto del = connection.cached("DELETE FROM key_bucket WHERE idx = ?1");
    if (!del) return std::unexpected(del.error());
    if (auto r = del->bind_int(1, index); !r) return r;
    return del->run();
  }

  // 0x00, the entry count, then (id, key) in ascending id order.
  crypto::SecretBytes plain;
  // Ten bytes hold the longest varint of a 64-bit value, at 7 bits a byte.
  std::uint8_t count[10];
  const std::size_t count_len = proto::varint_encode(bucket.size(), count);
  // The exact final size, so the buffer holding the keys is not reallocated as it fills. Three
  // entries take 1 + 1 + 3 * 48 = 146 bytes.
  plain.reserve(1 + count_len + bucket.size() * kEntrySize);
  plain.push_back(kKeyRecordFormat);
  plain.insert(plain.end(), count, count + count_len);
  for (const auto& [id, key] : bucket) {
    plain.insert(plain.end(), id.bytes.begin(), id.bytes.end());
    plain.insert(plain.end(), key.bytes().begin(), key.bytes().end());
  }

  // Binds the record to its bucket number, so a record moved to another row does not open there.
  const Bytes ad = labelled(kBucketLabel, index, 2);
  auto envelope = seal_envelope_record(bucket_keys[index].view(), ad, plain);
  if (!envelope) return std::unexpected(crypto_failure(envelope.error()));
  auto record = encode_record(BucketRecord{std::move(*envelope)}, "key bucket");
  if (!record) return std::unexpected(record.error());

  auto up = connection.cached(
      "INSERT INTO key_bucket (idx, record) VALUES (?1, ?2) "
      "ON CONFLICT (idx) DO UPDATE SET record = excluded.record");
  if (!up) return std::unexpected(up.error());
  if (auto r = up->bind_int(1, index); !r) return r;
  // bind_blob hands SQLite the pointer without a copy, so `record` must live until run() has
  // finished.
  if (auto r = up->bind_blob(2, *record); !r) return r;
  return up->run();
}

// Adds entries to `map` as it goes and does not undo them on an error, so the caller must discard
// the map if this fails. An id the map already holds is an error too.
StoreResult<void> load_key_buckets(Connection& connection,
                                   const std::vector<crypto::Key32>& bucket_keys, ItemKeyMap& map) {
  auto stmt = connection.prepare("SELECT idx, record FROM key_bucket ORDER BY idx");
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const std::int64_t idx = stmt->column_int(0);
    // Checked before the narrowing to 16 bits, where 65,541 would turn into bucket 5.
    if (idx < 0 || idx >= static_cast<std::int64_t>(kBucketCount)) {
      return std::unexpected(StoreError::tampered("key bucket"));
    }
    const auto index = static_cast<std::uint16_t>(idx);
    auto record = proto::decode_versioned<BucketRecord>(stmt->column_blob(1));
    if (!record) return std::unexpected(StoreError::tampered("key bucket"));
    const Bytes ad = labelled(kBucketLabel, index, 2);
    auto plain = open_envelope_record(bucket_keys[index].view(), ad, record->envelope);
    if (!plain) return std::unexpected(StoreError::tampered("key bucket"));

    proto::Reader r(*plain);
    auto format = r.byte();
    auto count = r.varint<std::uint64_t>();
    // The division comes before the multiplication to rule out overflow: a count of 2^60 times 48
    // wraps to 0 and would match an empty remainder. The position test accepts only the shortest
    // form of the count; 3 written in two bytes would leave the reader at 3 instead of 2.
    if (!format || *format != kKeyRecordFormat || !count || *count == 0 ||
        *count > r.remaining() / kEntrySize || *count * kEntrySize != r.remaining() ||
        r.position() != 1 + proto::varint_size(*count)) {
      return std::unexpected(StoreError::malformed("key bucket"));
    }
    const std::uint8_t* p = plain->data() + r.position();
    std::optional<ItemId> previous;
    for (std::uint64_t i = 0; i < *count; ++i, p += kEntrySize) {
      ItemId id;
      std::copy(p, p + 16, id.bytes.begin());
      // An id must hash to this bucket, or find() would look for it elsewhere, and must be greater
      // than the one before, which also rules out duplicates.
      if (bucket_index(id) != index || (previous && !(*previous < id))) {
        return std::unexpected(StoreError::malformed("key bucket"));
      }
      // Tested before the insert, so loading does not take the map past its limit.
      if (map.full()) return std::unexpected(StoreError::too_large("key store"));
      auto key = crypto::Key32::from_bytes(std::span<const std::uint8_t>(p + 16, 32));
      if (!key || !map.insert(id, *key))
        return std::unexpected(StoreError::malformed("key bucket"));
      previous = id;
    }
  }
}

// Puts the new wrap in `slot` and random bytes in the other, so the previous epoch's wrap does not
// stay in the table. `slot` must be 0 or 1. The three rows belong together: a key-store record
// whose epoch has no matching wrap cannot be opened.
StoreResult<void> write_key_store(Connection& connection, crypto::KeyView master_key,
                                  const EpochKeys& keys, std::uint8_t slot) {
  // The key-store record: 0x00 then the 1,024 bucket keys, sealed under the epoch key.
  crypto::SecretBytes plain;
  // One format byte and 1,024 keys of 32 bytes, 32,769 in all, reserved at once so the buffer does
  // not grow while it holds keys.
  plain.reserve(1 + kBucketCount * 32);
  plain.push_back(kKeyRecordFormat);
  for (const auto& k : keys.bucket_keys)
    plain.insert(plain.end(), k.bytes().begin(), k.bytes().end());
  const Bytes store_ad = labelled(kKeyStoreLabel, keys.epoch, 8);
  auto store_env = seal_envelope_record(keys.epoch_key.view(), store_ad, plain);
  if (!store_env) return std::unexpected(crypto_failure(store_env.error()));
  auto store_record = encode_record(EpochEnvelope{keys.epoch, std::move(*store_env)}, "key store");
  if (!store_record) return std::unexpected(store_record.error());

  const Bytes wrap_ad = labelled(kWrapLabel, keys.epoch, 8);
  auto wrap_env = seal_envelope_record(master_key, wrap_ad, keys.epoch_key.view());
  if (!wrap_env) return std::unexpected(crypto_failure(wrap_env.error()));
  auto wrap = encode_record(EpochEnvelope{keys.epoch, std::move(*wrap_env)}, "key wrap");
  if (!wrap) return std::unexpected(wrap.error());

  // As long as the real wrap, so the length of a slot's value does not tell which of the two is in
  // use.
  Bytes retired(wrap->size());
  if (auto r = crypto::random_fill(retired); !r) return std::unexpected(crypto_failure(r.error()));

  auto put_wrap = [&](std::uint8_t s, const Bytes& value) -> StoreResult<void> {
    auto stmt = connection.cached(
        "INSERT INTO key_wrap (slot, wrap) VALUES (?1, ?2) "
        "ON CONFLICT (slot) DO UPDATE SET wrap = excluded.wrap");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_int(1, s); !r) return r;
    if (auto r = stmt->bind_blob(2, value); !r) return r;
    return stmt->run();
  };
  if (auto r = put_wrap(slot, *wrap); !r) return r;
  // 1 - slot names the other slot: 0 gives 1 and 1 gives 0.
  if (auto r = put_wrap(static_cast<std::uint8_t>(1 - slot), retired); !r) return r;

  auto put_store = connection.cached(
      "INSERT INTO key_store (id, record) VALUES (0, ?1) "
      "ON CONFLICT (id) DO UPDATE SET record = excluded.record");
  if (!put_store) return std::unexpected(put_store.error());
  if (auto r = put_store->bind_blob(1, *store_record); !r) return r;
  return put_store->run();
}

// On success `slot` tells where the working wrap was found. Wraps are tried before a missing
// key-store record is reported, so a wrong master key and a damaged record give different errors.
StoreResult<OpenedKeyStore> read_key_store(Connection& connection, crypto::KeyView master_key) {
  std::optional<EpochEnvelope> store_record;
  {
    auto stmt = connection.prepare("SELECT record FROM key_store WHERE id = 0");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto rec = proto::decode_versioned<EpochEnvelope>(stmt->column_blob(0));
      // An undecodable record is treated like a missing one for now; the error comes once a wrap
      // has opened.
      if (rec) store_record = std::move(*rec);
    }
  }

  // The wraps, tried in slot order; only a wrap of the record's epoch can open it.
  OpenedKeyStore opened;
  bool found = false;
  {
    auto stmt = connection.prepare("SELECT slot, wrap FROM key_wrap ORDER BY slot");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::int64_t slot = stmt->column_int(0);
      auto wrap = proto::decode_versioned<EpochEnvelope>(stmt->column_blob(1));
      // The retired slot holds random bytes, so a wrap that fails to decode or open is expected
      // and skipped, not an error.
      if (!wrap || (slot != 0 && slot != 1)) continue;
      // Without a readable key-store record there is no epoch to compare, and any wrap that opens
      // proves the master key.
      if (store_record && wrap->epoch != store_record->epoch) continue;
      const Bytes ad = labelled(kWrapLabel, wrap->epoch, 8);
      auto epoch_key = open_envelope_record(master_key, ad, wrap->envelope);
      if (!epoch_key || epoch_key->size() != 32) continue;
      auto key = crypto::Key32::from_bytes(*epoch_key);
      if (!key) continue;
      opened.keys.epoch = wrap->epoch;
      opened.keys.epoch_key = std::move(*key);
      opened.slot = static_cast<std::uint8_t>(slot);
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(StoreError::wrong_master_key());
  if (!store_record) return std::unexpected(StoreError::tampered("key store"));

  const Bytes ad = labelled(kKeyStoreLabel, store_record->epoch, 8);
  auto plain = open_envelope_record(opened.keys.epoch_key.view(), ad, store_record->envelope);
  if (!plain) return std::unexpected(StoreError::tampered("key store"));
  // The size test comes first, which makes reading byte 0 valid.
  if (plain->size() != 1 + kBucketCount * 32 || (*plain)[0] != kKeyRecordFormat) {
    return std::unexpected(StoreError::malformed("key store"));
  }
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    // Key i starts after the format byte and i whole keys: key 2 is at 1 + 64 = 65.
    auto k =
        crypto::Key32::from_bytes(std::span<const std::uint8_t>(plain->data() + 1 + 32 * i, 32));
    if (!k) return std::unexpected(StoreError::malformed("key store"));
    opened.keys.bucket_keys[i] = std::move(*k);
  }
  return opened;
}

// Replaces the wraps in both slots with random bytes, after which read_key_store has no epoch key
// to recover from them and the records below it stay sealed.
StoreResult<void> overwrite_key_wraps(Connection& connection) {
  std::size_t len = 0;
  {
    auto stmt = connection.prepare("SELECT max(length(wrap)) FROM key_wrap");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // max() over an empty table is NULL, which reads as 0; the value is then one byte long and the
    // UPDATE touches no row.
    if (*row) len = static_cast<std::size_t>(std::max<std::int64_t>(stmt->column_int(0), 0));
  }
  // The longest wrap sets the length, so no row gets a value shorter than the one it held.
  Bytes value(std::max<std::size_t>(len, 1));
  if (auto r = crypto::random_fill(value); !r) return std::unexpected(crypto_failure(r.error()));
  auto stmt = connection.prepare("UPDATE key_wrap SET wrap = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_blob(1, value); !r) return r;
  return stmt->run();
}

}  // namespace vantrel::store
