#pragma once
// The account's singleton records: one row each in the table "app_state", at the row id of their
// row byte repeated sixteen times, each in a store item of its own made with its first write.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

inline constexpr std::string_view kAppStateTable = "app_state";
inline constexpr std::uint8_t kRulePackRow = 0xC8;  // the installed scan-rule pack, raw

store::RowId app_state_row(std::uint8_t row_byte) noexcept;

// One transaction: inserts the row under a new item when it is absent, else replaces its payload
// in place under the row's item. On failure the row keeps its previous value.
store::StoreResult<void> put_app_state(store::Store& store, const store::RowId& row_id,
                                       proto::ByteView payload);
// The row's payload as it was written; none when absent.
store::StoreResult<std::optional<proto::Bytes>> read_raw_row(store::Store& store,
                                                             const store::RowId& row_id);

}  // namespace vantrel::mail
