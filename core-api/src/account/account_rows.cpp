#include "vantrel/api/account/account_rows.hpp"

#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::api {

namespace {

using store::StoreResult;
using store::StoreTxn;

// A new item and the row inserted under it.
StoreResult<void> insert_under_new_item(StoreTxn& txn, std::string_view table,
                                        const store::RowId& row_id, proto::ByteView payload) {
  auto item = store::txn_create_item(txn);
  if (!item) return std::unexpected(std::move(item.error()));
  return store::txn_insert_row(txn, table, row_id, *item, payload);
}

// Shape 1: the caller read the row before the transaction and says whether it is there.
StoreResult<void> caller_decided_put(store::Store& store, std::string_view table,
                                     const store::RowId& row_id, proto::ByteView payload,
                                     bool row_exists) {
  return store::store_transaction(store, [&](StoreTxn& txn) -> StoreResult<void> {
    if (row_exists) return store::txn_update_row(txn, table, row_id, payload);
    return insert_under_new_item(txn, table, row_id, payload);
  });
}

// Shape 2: insert only.
StoreResult<void> insert_only(store::Store& store, std::string_view table,
                              const store::RowId& row_id, proto::ByteView payload) {
  return store::store_transaction(store, [&](StoreTxn& txn) -> StoreResult<void> {
    return insert_under_new_item(txn, table, row_id, payload);
  });
}

// Shape 4 inside a transaction: read; absent, insert under `item` (or a new item when none is
// given); present, wipe the old bytes and replace.
StoreResult<void> read_then_put_txn(StoreTxn& txn, std::string_view table,
                                    const store::RowId& row_id, const store::ItemId* item,
                                    proto::ByteView payload) {
  auto old = store::txn_get_row(txn, table, row_id);
  if (!old) return std::unexpected(std::move(old.error()));
  if (!old->has_value()) {
    if (item != nullptr) return store::txn_insert_row(txn, table, row_id, *item, payload);
    return insert_under_new_item(txn, table, row_id, payload);
  }
  crypto::SecretBytes& bytes = (*old)->payload;
  crypto::wipe(bytes.data(), bytes.size());
  return store::txn_update_row(txn, table, row_id, payload);
}

StoreResult<void> read_then_put(store::Store& store, std::string_view table,
                                const store::RowId& row_id, const store::ItemId* item,
                                proto::ByteView payload) {
  return store::store_transaction(store, [&](StoreTxn& txn) -> StoreResult<void> {
    return read_then_put_txn(txn, table, row_id, item, payload);
  });
}

}  // namespace

StoreResult<void> settings_put(store::Store& store, proto::ByteView payload, bool row_exists) {
  return caller_decided_put(store, kSettingsTable, kUnlockSettingsRow, payload, row_exists);
}

StoreResult<void> settings_replace(store::Store& store, proto::ByteView payload) {
  return store::store_transaction(store, [&](StoreTxn& txn) -> StoreResult<void> {
    return store::txn_update_row(txn, kSettingsTable, kUnlockSettingsRow, payload);
  });
}

StoreResult<void> option_put(store::Store& store, proto::ByteView payload, bool row_exists) {
  return caller_decided_put(store, kSettingsTable, kAccountOptionRow, payload, row_exists);
}

StoreResult<void> recovery_state_put(store::Store& store, proto::ByteView payload,
                                     bool row_exists) {
  return caller_decided_put(store, kRecoveryCheckTable, kRecoveryStateRow, payload, row_exists);
}

StoreResult<void> recovery_value_insert(store::Store& store, proto::ByteView value) {
  return insert_only(store, kRecoveryCheckTable, kRecoveryValueRow, value);
}

StoreResult<void> identity_put(store::Store& store, proto::ByteView payload, bool is_new) {
  return caller_decided_put(store, kIdentityTable, kIdentityRow, payload, !is_new);
}

StoreResult<void> pin_put(store::Store& store, proto::ByteView payload,
                          const std::optional<store::StoredRow>& earlier) {
  return caller_decided_put(store, kKtTable, kKtPinRow, payload, earlier.has_value());
}

StoreResult<void> app_settings_put(store::Store& store, proto::ByteView payload, bool row_exists) {
  return caller_decided_put(store, kAppSettingsTable, kAppSettingsRow, payload, row_exists);
}

StoreResult<void> backup_seed_insert(store::Store& store, proto::ByteView seed) {
  return insert_only(store, kBackupSeedTable, kBackupSeedRow, seed);
}

StoreResult<void> draft_row_put(store::Store& store, const store::RowId& draft_id,
                                const store::ItemId& item, proto::ByteView payload) {
  return read_then_put(store, kAppDraftTable, draft_id, &item, payload);
}

StoreResult<void> sent_row_insert(store::Store& store, const store::RowId& message_id,
                                  const store::ItemId& item, proto::ByteView payload) {
  return store::store_transaction(store, [&](StoreTxn& txn) -> StoreResult<void> {
    return store::txn_insert_row(txn, kAppSentTable, message_id, item, payload);
  });
}

StoreResult<void> write_sent_copy_row(store::Store& store, const store::RowId& message_id,
                                      const store::ItemId& item, proto::ByteView encoded) {
  return read_then_put(store, kAppSentTable, message_id, &item, encoded);
}

StoreResult<void> support_row_put(store::Store& store, const store::RowId& row_id,
                                  proto::ByteView payload) {
  return read_then_put(store, kAppSupportTable, row_id, nullptr, payload);
}

StoreResult<void> spam_rows_put(store::Store& store, std::span<const SpamRowEntry> entries) {
  return store::store_transaction(store, [&](StoreTxn& txn) -> StoreResult<void> {
    for (const auto& [id, payload] : entries) {
      auto r = read_then_put_txn(txn, kAppSpamTable, id, nullptr, payload);
      if (!r) return r;
    }
    return {};
  });
}

}  // namespace vantrel::api
