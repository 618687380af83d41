#pragma once
// Taking ops into the state: per key the greatest stamp wins, and a map once deleted stays
// deleted, whatever the order in which a set of ops arrives. Also recording local changes and
// reading synced values. Everything here changes memory only and marks rows pending; the caller
// flushes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/sync/sync_state.hpp"

namespace vantrel::sync {

struct ApplyOutcome {
  enum class Kind : std::uint8_t { Applied = 0, MapDeleted = 1, NoEffect = 2 };
  Kind kind = Kind::NoEffect;
  Id16 map_id{};  // MapDeleted only

  static ApplyOutcome applied() { return {Kind::Applied, {}}; }
  static ApplyOutcome map_deleted(const Id16& id) { return {Kind::MapDeleted, id}; }
  static ApplyOutcome no_effect() { return {Kind::NoEffect, {}}; }
  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

// What a change addresses: a key, or the map an ItemRemoved deletes.
struct DeletedMap {
  Id16 map_id{};
  friend bool operator==(const DeletedMap&, const DeletedMap&) = default;
};
using ChangeTarget = std::variant<SyncKey, DeletedMap>;

ChangeTarget sync_key_of(const SyncChange& change);
// The map id of a key (keys of variants 0 to 8), or none.
std::optional<Id16> sync_key_map_id(const SyncKey& key);
// The map id of the op's key or of its deletion, or none.
std::optional<Id16> sync_entry_id(const SyncChange& change);
inline std::optional<Id16> sync_entry_id(const SyncOp& op) { return sync_entry_id(op.change()); }

// The core rule; never fails. The op is shared into the log when it wins.
ApplyOutcome sync_apply_op(SyncState& state, SyncOpRef op);

// Checks a received op against the key of the device it names (none: DeviceMismatch), then its
// time, then applies it. A refused op leaves the state unchanged.
SyncResult<ApplyOutcome> sync_merge_remote(SyncState& state, SyncOpRef op,
                                           const proto::HybridPublicKey* key, std::uint64_t now);
// The time check of a verified op (FromFuture past now + 3,600 s), then sync_apply_op.
SyncResult<ApplyOutcome> sync_admit_op(SyncState& state, SyncOpRef op, std::uint64_t now);

// Records a change made on this device: stamps, signs and applies it. None when nothing was
// recorded (a change into a deleted map, a repeated deletion).
SyncResult<std::optional<SyncOpRef>> sync_apply_local(SyncState& state, SyncChange change,
                                                      std::uint64_t now, const SyncSigner& signer);

// Sets the PathValue of prefix + name; none when the value is already the current one, or is
// absent for a key that has no entry. Oversize for a key over 128 bytes or a value over 524,288.
SyncResult<std::optional<SyncOpRef>> sync_set_named(SyncState& state, std::string_view prefix,
                                                    std::string_view name,
                                                    std::optional<ByteView> value,
                                                    std::uint64_t now, const SyncSigner& signer);
// Sets the DraftRecord of a map id, as sync_set_named; none for a deleted map.
SyncResult<std::optional<SyncOpRef>> sync_set_by_id(SyncState& state, const Id16& map_id,
                                                    std::optional<ByteView> value,
                                                    std::uint64_t now, const SyncSigner& signer);

// An owned copy of a value, or Oversize past 524,288 bytes.
SyncResult<SyncValue> sync_value_bytes(ByteView bytes);

// --- queries ---

// The op that wins the key, or null.
SyncOpRef sync_state_get(const SyncState& state, const SyncKey& key);
inline const std::map<SyncKey, SyncEntry>& sync_entries(const SyncState& state) noexcept {
  return state.entries;
}
std::vector<SyncKey> sync_map_keys(const SyncState& state, const Id16& map_id);
// True when the map is deleted: it has a tombstone, or its tombstone was pruned.
bool sync_map_deleted(const SyncState& state, const Id16& map_id);
// Every DraftRecord entry, in key order: (map id, value).
std::vector<std::pair<Id16, std::optional<SyncValue>>> sync_id_values(const SyncState& state);
// The same entries handed to `visit` in key order without copying them: the value, or null for
// a removed one; valid only during the call.
void sync_visit_id_values(const SyncState& state,
                          const std::function<void(const Id16&, const SyncValue*)>& visit);
// Every PathValue entry whose text starts with `prefix`, in key order: (text after the prefix,
// value).
std::vector<std::pair<std::string, std::optional<SyncValue>>> sync_named_values(
    const SyncState& state, std::string_view prefix);

}  // namespace vantrel::sync
