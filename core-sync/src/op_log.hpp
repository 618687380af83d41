#pragma once
// Moving ops in and out of the log while keeping the pending sets in step with the store.

#include "vantrel/sync/sync_state.hpp"

namespace vantrel::sync::detail {

// Takes a losing or pruned op out of the log; its row goes at the next flush when it has one
// (an op that never reached the store has nothing to delete).
inline void drop_op(SyncState& state, const Id16& id) {
  auto it = state.ops.find(id);
  if (it == state.ops.end()) return;
  state.pending_put.erase(id);
  if (it->second.has_row) state.pending_delete.insert(id);
  state.ops.erase(it);
}

// Puts a winning op into the log. An op whose row was waiting to be deleted still has that row.
inline void keep_op(SyncState& state, SyncOpRef op) {
  const Id16 id = op->op_id();
  const bool had_row = state.pending_delete.erase(id) > 0;
  state.pending_put.insert(id);
  state.ops.insert_or_assign(id, LoggedOp{std::move(op), had_row});
}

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
