#pragma once
// Helpers of the sync tests: ids from one byte, changes, unsigned ops with a blank signature (for
// rules that never check it), and a signer that only attaches a blank signature.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/store/transaction.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_msg.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::sync::testing {

inline Id16 id_of(std::uint8_t fill) {
  Id16 id{};
  id.fill(fill);
  return id;
}

inline SyncText text(std::string_view s) { return *SyncText::copy(s); }
inline SyncValue value_of(std::string_view s) { return *SyncValue::copy(proto::as_bytes(s)); }

inline SyncChange flag(std::uint8_t map, bool v = true) {
  return change::ItemFlag{id_of(map), FlagKind::Starred, v};
}
inline SyncChange removed(std::uint8_t map) { return change::ItemRemoved{id_of(map)}; }
inline SyncChange path(std::string_view key, std::string_view v) {
  return change::PathValue{text(key), value_of(v)};
}

inline SyncOpRef blank_op(const DeviceId& replica, std::uint64_t time, std::uint32_t counter,
                          SyncChange c) {
  return std::make_shared<const SyncOp>(
      SyncOp{sync_op_new(replica, time, counter, std::move(c)), {}});
}

// A signer for rules that never check signatures.
inline SyncSigner blank_signer() {
  return [](const UnsignedOp& op) -> SyncResult<SyncOp> { return SyncOp{op, {}}; };
}

// Deletes every row of the sync log's tables.
inline store::StoreResult<void> clear_sync_tables(store::Store& st) {
  return store::store_transaction(st, [](store::StoreTxn& txn) -> store::StoreResult<void> {
    for (auto t : {kOpTable, kMetaTable, kPrunedTable}) {
      auto ids = store::txn_list_row_ids(txn, t);
      if (!ids) return std::unexpected(ids.error());
      for (const Id16& id : *ids) {
        if (auto d = store::txn_delete_row(txn, t, id); !d) return std::unexpected(d.error());
      }
    }
    return {};
  });
}

// Carries Ops messages as bytes, as a peer would send them, and hands each received op on.
template <class OnOp>
void over_the_wire(const std::vector<SyncMsg>& messages, OnOp&& on_op) {
  for (const SyncMsg& m : messages) {
    auto bytes = sync_msg_encode(m);
    ASSERT_TRUE(bytes.has_value());
    auto got = sync_msg_decode(*bytes);
    ASSERT_TRUE(got.has_value());
    for (const SyncOpRef& op : std::get<msg::Ops>(*got).ops) on_op(op);
  }
}

}  // namespace vantrel::sync::testing
