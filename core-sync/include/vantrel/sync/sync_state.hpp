#pragma once
// One device's replicated sync state, its loading from the encrypted store, its flush, and the
// pruning of old map deletions.
//
// Tables: "sync_meta" holds one row (id fifteen 0x00 bytes then 0x01) with the clock, the version
// vector and the last prune time; "sync_op" one row per op of the log, keyed by op id, each under
// an item of its own; "sync_pruned" one row per map id whose deletion was pruned (payload 00,
// under the meta row's item), so that a pruned map stays deleted on every later load.
//
// The state is reached only from store jobs, one at a time; nothing here takes a lock.

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "vantrel/store/store.hpp"
#include "vantrel/sync/clock.hpp"
#include "vantrel/sync/sync_op.hpp"
#include "vantrel/sync/sync_records.hpp"

namespace vantrel::sync {

inline constexpr std::string_view kMetaTable = "sync_meta";
inline constexpr std::string_view kOpTable = "sync_op";
inline constexpr std::string_view kPrunedTable = "sync_pruned";
inline constexpr Id16 kMetaRowId = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A map deletion older than this is pruned (180 days).
inline constexpr std::uint64_t kTombstoneAge = 15'552'000;
// Pruning runs at most once a day.
inline constexpr std::uint64_t kPruneInterval = 86'400;

// Ids ordered bytewise, first byte most significant, as two big-endian words: the same order as
// std::less on the arrays, without a call to memcmp for each step down a tree.
struct IdLess {
  static std::uint64_t word(const Id16& id, std::size_t at) noexcept {
    std::uint64_t w;
    std::memcpy(&w, id.data() + at, sizeof(w));
    return __builtin_bswap64(w);
  }
  bool operator()(const Id16& a, const Id16& b) const noexcept {
    const std::uint64_t a0 = word(a, 0), b0 = word(b, 0);
    if (a0 != b0) return a0 < b0;
    return word(a, 8) < word(b, 8);
  }
};
using IdSet = std::set<Id16, IdLess>;
template <class V>
using IdMap = std::map<Id16, V, IdLess>;

// The winning op of a key, or the kept deletion of a map.
struct SyncEntry {
  std::uint64_t time = 0;
  std::uint32_t counter = 0;
  DeviceId replica{};
  Id16 op_id{};
  OpStamp stamp() const noexcept { return {time, counter, replica}; }
  friend bool operator==(const SyncEntry&, const SyncEntry&) = default;
};

// Per device, the greatest (time, counter) of the ops applied from it.
using VersionVector = IdMap<ClockStamp>;

// An op of the log, and whether the store holds its row.
struct LoggedOp {
  SyncOpRef op;
  bool has_row = false;
};

struct SyncState {
  std::optional<std::uint64_t> last_prune;
  IdSet pending_put;     // ops whose rows the next flush inserts or replaces
  IdSet pending_delete;  // ops whose rows (and items) the next flush deletes
  bool dirty = false;    // the meta row must be rewritten
  DeviceId replica{};
  std::uint64_t clock_time = 0;
  std::uint32_t clock_counter = 0;
  VersionVector vector;
  IdMap<LoggedOp> ops;                   // exactly the ops that win an entry or a tombstone
  std::map<SyncKey, SyncEntry> entries;  // per key, its winning op
  IdMap<SyncEntry> tombstones;           // per deleted map, the deletion kept
  IdMap<std::set<SyncKey>> map_index;    // per map id, its keys in `entries`
  IdSet pruned;                          // maps whose deletion was pruned: deleted for good
  IdSet pending_pruned;                  // pruned ids the next flush records

  ClockStamp clock() const noexcept { return {clock_time, clock_counter}; }
};

// An op to write at a flush.
struct SyncPut {
  Id16 op_id{};
  SyncOpRef op;
};

// A store without a meta row loads as an empty state (its op rows are not read). A row that does
// not decode, an op whose id does not match its stamp, or a row id other than the op's id fails
// the whole load with Corrupt; a store failure is Store. Loading marks nothing pending.
SyncResult<SyncState> sync_state_load(store::Store& store, const DeviceId& replica);

// Writes what is pending (op rows, deleted op rows with their items, pruned ids, the meta row) in
// one transaction; with nothing pending no transaction is opened. On failure everything stays
// pending for the next flush.
SyncResult<void> sync_state_flush(store::Store& store, SyncState& state);

// The one write transaction of a flush. Each put is encoded just before it is written.
SyncResult<void> sync_state_save(store::Store& store, ByteView meta, std::span<const Id16> deletes,
                                 std::span<const SyncPut> puts, std::span<const Id16> pruned);

// The state of loaded rows: every op applied in op id order, the clock and vector raised to what
// was stored, nothing pending.
SyncState sync_state_build(const DeviceId& replica, std::uint64_t clock_time,
                           std::uint32_t clock_counter, std::span<const VectorEntry> vector,
                           std::optional<std::uint64_t> last_prune, std::vector<SyncOpRef> ops,
                           std::span<const Id16> pruned);

// Removes the map deletions older than 180 days, at most once a day; answers how many.
std::uint64_t sync_prune_if_due(SyncState& state, std::uint64_t now);
// The same without the daily gate.
std::uint64_t sync_prune(SyncState& state, std::uint64_t now);

// The vector as stored and sent: at most 256 devices, those with the greatest stamps when there
// are more (ties kept in replica order), in replica order.
VectorList sync_vector_list(const VersionVector& vector);

bool sync_state_is_empty(const SyncState& state) noexcept;

}  // namespace vantrel::sync
