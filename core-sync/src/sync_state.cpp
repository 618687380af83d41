/*
 * Loads the op log from the store, writes pending changes back in one transaction and prunes old
 * tombstones. sync_state_load reads and checks the rows, then sync_state_build replays the ops
 * through apply_op. Later changes collect in the pending sets and the dirty flag until
 * sync_state_flush hands them to sync_state_save. They are cleared only after the save has
 * succeeded, so a failed flush can be repeated.
 */
#include "vantrel/sync/sync_state.hpp"

#include <algorithm>

#include "op_log.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::sync {

namespace {

constexpr std::uint8_t kPrunedPayload[] = {0x00};

SyncError store_failure(store::StoreError e) { return SyncError::from_store(std::move(e)); }

// The error a transaction body reports when an op cannot be encoded; turned back into Corrupt.
store::StoreError encode_failure() { return store::StoreError::malformed("sync op"); }

}  // namespace

SyncState sync_state_build(const DeviceId& replica, std::uint64_t clock_time,
                           std::uint32_t clock_counter, std::span<const VectorEntry> vector,
                           std::optional<std::uint64_t> last_prune, std::vector<SyncOpRef> ops,
                           std::span<const Id16> pruned) {
  SyncState state;
  state.replica = replica;
  // Filled before the replay, so that apply_op works on a state that already holds the pruned ids.
  state.pruned.insert(pruned.begin(), pruned.end());
  const auto by_id = [](const SyncOpRef& a, const SyncOpRef& b) { return a->op_id() < b->op_id(); };
  // Id order suits the end hint in keep_op; a list that arrives sorted skips the sort.
  if (!std::is_sorted(ops.begin(), ops.end(), by_id)) std::sort(ops.begin(), ops.end(), by_id);
  for (auto& op : ops) (void)detail::apply_op(state, std::move(op), detail::Rows::Loaded);
  const ClockStamp stored{clock_time, clock_counter};
  // The stored clock can be ahead of the replayed ops, since ops that were replaced or pruned have
  // left the log. The later of the two wins, so stamps already used are not handed out again: a
  // replay reaching (10, 2) with (12, 0) stored continues from (12, 0).
  if (stored > state.clock()) {
    state.clock_time = stored.time;
    state.clock_counter = stored.counter;
  }
  for (const VectorEntry& v : vector) {
    ClockStamp& at = state.vector[v.replica];
    at = std::max(at, ClockStamp{v.time, v.counter});
  }
  state.last_prune = last_prune;
  // raise_vector sets this flag whenever an item rises, so it is cleared last; otherwise loading
  // alone could cause a meta write.
  state.dirty = false;
  return state;
}

SyncResult<SyncState> sync_state_load(store::Store& store, const DeviceId& replica) {
  auto meta_row = store::store_get_row(store, kMetaTable, kMetaRowId);
  if (!meta_row) return std::unexpected(store_failure(meta_row.error()));
  // sync_state_save writes the meta row in the same transaction as everything else, so without
  // that row there are no saved ops to read.
  if (!*meta_row) {
    SyncState empty;
    empty.replica = replica;
    return empty;
  }
  auto meta = decode_sync_meta((*meta_row)->payload);
  if (!meta) return std::unexpected(meta.error());

  auto ids = store::store_list_row_ids(store, kOpTable);
  if (!ids) return std::unexpected(store_failure(ids.error()));
  std::vector<SyncOpRef> ops;
  ops.reserve(ids->size());
  for (const Id16& row_id : *ids) {
    auto row = store::store_get_row(store, kOpTable, row_id);
    if (!row) return std::unexpected(store_failure(row.error()));
    if (!*row) continue;  // gone since it was listed
    // Read straight into the shared op: no second copy of its 3,373 signature bytes.
    auto op = std::make_shared<SyncOp>();
    if (!proto::decode_versioned_into((*row)->payload, *op))
      return std::unexpected(SyncError::corrupt());
    // Two checks: the id must be the hash of the op's own stamp, and it must equal the key of the
    // row. An intact op filed under another row's id is refused as well.
    if (!sync_op_id_matches(op->body) || op->op_id() != row_id) {
      return std::unexpected(SyncError::corrupt());
    }
    ops.push_back(std::move(op));
  }

  auto pruned = store::store_list_row_ids(store, kPrunedTable);
  if (!pruned) return std::unexpected(store_failure(pruned.error()));
  for (const Id16& id : *pruned) {
    auto row = store::store_get_row(store, kPrunedTable, id);
    if (!row) return std::unexpected(store_failure(row.error()));
    // A pruned row says everything through its id, so its payload must be exactly the fixed
    // marker; a row gone since the listing is not an error.
    if (*row && !std::ranges::equal((*row)->payload, kPrunedPayload)) {
      return std::unexpected(SyncError::corrupt());
    }
  }
  return sync_state_build(replica, meta->clock_time, meta->clock_counter, meta->vector.items(),
                          meta->last_prune, std::move(ops), *pruned);
}

SyncResult<void> sync_state_save(store::Store& store, ByteView meta, std::span<const Id16> deletes,
                                 std::span<const SyncPut> puts, std::span<const Id16> pruned) {
  bool corrupt = false;
  auto r = store::store_transaction(store, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
    // The meta row's item also owns the pruned rows inserted below, so it has to be found or
    // created before them.
    store::ItemId meta_item;
    auto meta_row = store::txn_get_row(txn, kMetaTable, kMetaRowId);
    if (!meta_row) return std::unexpected(meta_row.error());
    if (!*meta_row) {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(item.error());
      meta_item = *item;
      if (auto w = store::txn_insert_row(txn, kMetaTable, kMetaRowId, meta_item, meta); !w)
        return w;
    } else {
      meta_item = (*meta_row)->item;
      if (auto w = store::txn_update_row(txn, kMetaTable, kMetaRowId, meta); !w) return w;
    }

    for (const Id16& id : pruned) {
      auto row = store::txn_get_row(txn, kPrunedTable, id);
      if (!row) return std::unexpected(row.error());
      if (*row) continue;
      if (auto w = store::txn_insert_row(txn, kPrunedTable, id, meta_item, kPrunedPayload); !w)
        return w;
    }

    // A replaced or pruned op leaves with its item, so no key of the store can open old copies
    // of its content.
    for (const Id16& id : deletes) {
      auto row = store::txn_get_row(txn, kOpTable, id);
      if (!row) return std::unexpected(row.error());
      // A row that is already gone counts as deleted, so an op dropped twice does not fail the
      // transaction.
      if (!*row) continue;
      if (auto d = store::txn_delete_item(txn, (*row)->item); !d) return d;
    }

    for (const SyncPut& put : puts) {
      auto bytes = encode_sync_op(*put.op);
      if (!bytes) {
        // The body can return only a StoreError, so this flag carries the real cause out of the
        // transaction, where it becomes Corrupt instead of a Store error.
        corrupt = true;
        return std::unexpected(encode_failure());
      }
      auto row = store::txn_get_row(txn, kOpTable, put.op_id);
      if (!row) return std::unexpected(row.error());
      if (*row) {
        if (auto w = store::txn_update_row(txn, kOpTable, put.op_id, *bytes); !w) return w;
        continue;
      }
      // Each new op gets an item of its own. The delete loop above relies on this: deleting the
      // item of one op must not take other ops along.
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(item.error());
      if (auto w = store::txn_insert_row(txn, kOpTable, put.op_id, *item, *bytes); !w) return w;
    }
    return {};
  });
  if (!r) {
    if (corrupt) return std::unexpected(SyncError::corrupt());
    return std::unexpected(store_failure(r.error()));
  }
  return {};
}

SyncResult<void> sync_state_flush(store::Store& store, SyncState& state) {
  if (state.pending_put.empty() && state.pending_delete.empty() && state.pending_pruned.empty() &&
      !state.dirty) {
    return {};
  }
  SyncMeta meta;
  meta.clock_time = state.clock_time;
  meta.clock_counter = state.clock_counter;
  meta.vector = sync_vector_list(state.vector);
  meta.last_prune = state.last_prune;
  auto meta_bytes = encode_sync_meta(meta);
  if (!meta_bytes) return std::unexpected(meta_bytes.error());

  std::vector<SyncPut> puts;
  puts.reserve(state.pending_put.size());
  for (const Id16& id : state.pending_put) {
    if (auto it = state.ops.find(id); it != state.ops.end()) puts.push_back({id, it->second.op});
  }
  const std::vector<Id16> deletes(state.pending_delete.begin(), state.pending_delete.end());
  const std::vector<Id16> pruned(state.pending_pruned.begin(), state.pending_pruned.end());

  if (auto r = sync_state_save(store, *meta_bytes, deletes, puts, pruned); !r) return r;

  // These ops now have rows, so a later drop_op must queue a delete for them; with has_row left
  // false, the row would stay in the store.
  for (const SyncPut& put : puts) {
    if (auto it = state.ops.find(put.op_id); it != state.ops.end()) it->second.has_row = true;
  }
  state.pending_put.clear();
  state.pending_delete.clear();
  state.pending_pruned.clear();
  state.dirty = false;
  return {};
}

std::uint64_t sync_prune_if_due(SyncState& state, std::uint64_t now) {
  if (state.last_prune) {
    // A wall clock that went backwards counts as no time passed: now = 50 after a prune at 80
    // gives 0, where plain subtraction would wrap to a huge value and prune at once. A state never
    // pruned skips this test and is due immediately.
    const std::uint64_t since = now > *state.last_prune ? now - *state.last_prune : 0;
    if (since < kPruneInterval) return 0;
  }
  return sync_prune(state, now);
}

std::uint64_t sync_prune(SyncState& state, std::uint64_t now) {
  std::uint64_t removed = 0;
  for (auto it = state.tombstones.begin(); it != state.tombstones.end();) {
    // A tombstone goes only when its time plus the age is strictly below now; on equality it
    // stays. The saturating sum keeps a time near the maximum from wrapping round and looking old.
    if (add_saturating(it->second.time, kTombstoneAge) >= now) {
      ++it;
      continue;
    }
    // Copied before the erase, which destroys the entry that it->first and it->second refer to.
    const Id16 map = it->first;
    const Id16 op_id = it->second.op_id;
    it = state.tombstones.erase(it);
    detail::drop_op(state, op_id);
    state.pruned.insert(map);
    state.pending_pruned.insert(map);
    ++removed;
  }
  // Set even when nothing was removed, so that the interval restarts and the next flush stores it.
  state.last_prune = now;
  state.dirty = true;
  return removed;
}

VectorList sync_vector_list(const VersionVector& vector) {
  std::vector<VectorEntry> list;
  list.reserve(vector.size());
  for (const auto& [replica, at] : vector) list.push_back({replica, at.time, at.counter});
  // Over the limit, the devices with the oldest stamps fall out: with kVectorMax + 1 entries, one
  // is lost. The second sort puts the remaining entries back in device order.
  if (list.size() > kVectorMax) {
    std::stable_sort(list.begin(), list.end(), [](const VectorEntry& a, const VectorEntry& b) {
      return ClockStamp{a.time, a.counter} > ClockStamp{b.time, b.counter};
    });
    list.resize(kVectorMax);
    std::sort(list.begin(), list.end(),
              [](const VectorEntry& a, const VectorEntry& b) { return a.replica < b.replica; });
  }
  // Dereferenced without a check, which relies on the cut above having brought the list within its
  // bound.
  return *VectorList::from(std::move(list));
}

// Looks at the log alone: a state that still has a clock, a vector or pruned ids counts as empty
// once its ops are gone.
bool sync_state_is_empty(const SyncState& state) noexcept { return state.ops.empty(); }

}  // namespace vantrel::sync
