#include "vantrel/mail/store/app_state.hpp"

#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

store::RowId app_state_row(std::uint8_t row_byte) noexcept {
  store::RowId id;
  id.fill(row_byte);
  return id;
}

store::StoreResult<void> put_app_state(store::Store& store, const store::RowId& row_id,
                                       proto::ByteView payload) {
  return store::store_transaction(store, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
    // The update looks the row up by its id alone (no decryption of the old payload); only an
    // absent row gets a new item and an insert.
    auto updated = store::txn_update_row(txn, kAppStateTable, row_id, payload);
    if (updated || updated.error().kind != store::StoreError::Kind::NotFound) return updated;
    auto item = store::txn_create_item(txn);
    if (!item) return std::unexpected(std::move(item.error()));
    return store::txn_insert_row(txn, kAppStateTable, row_id, *item, payload);
  });
}

store::StoreResult<std::optional<proto::Bytes>> read_raw_row(store::Store& store,
                                                             const store::RowId& row_id) {
  auto row = store::store_get_row(store, kAppStateTable, row_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<proto::Bytes>{};
  return std::optional<proto::Bytes>(proto::Bytes((*row)->payload.begin(), (*row)->payload.end()));
}

}  // namespace vantrel::mail
