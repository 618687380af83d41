#pragma once
// Helpers of the sync tests: ids from one byte, changes, unsigned ops with a blank signature (for
// rules that never check it), and a signer that only attaches a blank signature.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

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
  return std::make_shared<const SyncOp>(SyncOp{sync_op_new(replica, time, counter, std::move(c)), {}});
}

// A signer for rules that never check signatures.
inline SyncSigner blank_signer() {
  return [](const UnsignedOp& op) -> SyncResult<SyncOp> { return SyncOp{op, {}}; };
}

inline std::string error_name(const SyncError& e) { return describe(e); }

}  // namespace vantrel::sync::testing
