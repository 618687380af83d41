#pragma once
// Moving ops in and out of the log while keeping the pending sets in step with the store.

#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::sync::detail {

// Whether applying keeps the pending sets (Track), or takes in ops whose rows the store already
// holds while loading, which marks nothing pending (Loaded).
enum class Rows : std::uint8_t { Track, Loaded };

// Takes a losing or pruned op out of the log; its row goes at the next flush when it has one
// (an op that never reached the store has nothing to delete).
inline void drop_op(SyncState& state, const Id16& id, Rows rows = Rows::Track) {
  auto it = state.ops.find(id);
  if (it == state.ops.end()) return;
  if (rows == Rows::Track) {
    state.pending_put.erase(id);
    if (it->second.has_row) state.pending_delete.insert(id);
  }
  state.ops.erase(it);
}

// Puts a winning op into the log. An op whose row was waiting to be deleted still has that row.
inline void keep_op(SyncState& state, SyncOpRef op, Rows rows = Rows::Track) {
  const Id16 id = op->op_id();
  bool has_row = true;
  if (rows == Rows::Track) {
    has_row = !state.pending_delete.empty() && state.pending_delete.erase(id) > 0;
    state.pending_put.insert(id);
  }
  // Ops loaded from the store arrive in id order: the end hint makes those inserts constant time
  // and costs nothing otherwise.
  state.ops.insert_or_assign(state.ops.end(), id, LoggedOp{std::move(op), has_row});
}

// sync_apply_op, with the pending sets kept or not.
ApplyOutcome apply_op(SyncState& state, SyncOpRef op, Rows rows);

// Raises a device's vector item to `at` (an absent device counts as (0, 0)); marks the meta row
// when it rose.
inline void raise_vector(SyncState& state, const DeviceId& replica, const ClockStamp& at) {
  if (at == ClockStamp{}) return;
  auto [it, fresh] = state.vector.try_emplace(replica, at);
  if (fresh || at > it->second) {
    it->second = at;
    state.dirty = true;
  }
}

}  // namespace vantrel::sync::detail
