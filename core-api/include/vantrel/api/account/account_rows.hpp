#pragma once
// The account's singleton and keyed rows: each member writes one row (or, for the spam rows, a
// short list) of one table in one store transaction, with the payload already encoded by the
// caller, and answers nothing or the store's error unchanged. A failure leaves the table as it
// was (rolled back, created items forgotten).
//
// Four shapes:
//   caller-decided put  the caller says whether the row exists (it read it just before, with the
//                       same store): exists, the payload is replaced under the row's item; absent,
//                       a new item is made and the row inserted. A row that changed in between
//                       shows as AlreadyExists (told absent) or NotFound (told present).
//   insert only         a new item and an insert; a second call fails with AlreadyExists and
//                       the first value stays.
//   replace only        the row must exist (NotFound otherwise).
//   read-then-put       the row is read inside the transaction; absent, inserted (under the
//                       caller's item for drafts and sent copies, a new item for support and spam
//                       rows); present, the old payload is wiped and replaced.
//
// Singleton rows sit at a row id of one byte repeated sixteen times.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/store/item_id.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::api {

inline constexpr std::string_view kSettingsTable = "settings";
inline constexpr std::string_view kRecoveryCheckTable = "recovery_check";
inline constexpr std::string_view kIdentityTable = "identity";
inline constexpr std::string_view kKtTable = "kt";
inline constexpr std::string_view kAppSettingsTable = "app_settings";
inline constexpr std::string_view kBackupSeedTable = "backup_seed";
inline constexpr std::string_view kAppDraftTable = "app_draft";
inline constexpr std::string_view kAppSentTable = "app_sent";
inline constexpr std::string_view kAppSupportTable = "app_support";
inline constexpr std::string_view kAppSpamTable = "app_spam";

inline constexpr std::uint8_t kUnlockSettingsRowByte = 0x02;  // "settings": app-unlock settings
inline constexpr std::uint8_t kAccountOptionRowByte = 0x04;   // "settings": version 1, a flag
inline constexpr std::uint8_t kRecoveryStateRowByte = 0x7C;   // "recovery_check": its state
inline constexpr std::uint8_t kRecoveryValueRowByte = 0x7D;   // "recovery_check": 32 bytes, once
inline constexpr std::uint8_t kIdentityRowByte = 0x01;        // "identity": the own device record
inline constexpr std::uint8_t kKtPinRowByte = 0x03;           // "kt": the key-transparency pin
inline constexpr std::uint8_t kAppSettingsRowByte = 0x5E;     // "app_settings"
inline constexpr std::uint8_t kBackupSeedRowByte = 0x5D;      // "backup_seed": 32 bytes, once

inline constexpr store::RowId kUnlockSettingsRow = store::repeated_row_id(kUnlockSettingsRowByte);
inline constexpr store::RowId kAccountOptionRow = store::repeated_row_id(kAccountOptionRowByte);
inline constexpr store::RowId kRecoveryStateRow = store::repeated_row_id(kRecoveryStateRowByte);
inline constexpr store::RowId kRecoveryValueRow = store::repeated_row_id(kRecoveryValueRowByte);
inline constexpr store::RowId kIdentityRow = store::repeated_row_id(kIdentityRowByte);
inline constexpr store::RowId kKtPinRow = store::repeated_row_id(kKtPinRowByte);
inline constexpr store::RowId kAppSettingsRow = store::repeated_row_id(kAppSettingsRowByte);
inline constexpr store::RowId kBackupSeedRow = store::repeated_row_id(kBackupSeedRowByte);

// "settings" 0x02, caller-decided put.
store::StoreResult<void> settings_put(store::Store& store, proto::ByteView payload,
                                      bool row_exists);
// "settings" 0x02, replace only.
store::StoreResult<void> settings_replace(store::Store& store, proto::ByteView payload);
// "settings" 0x04, caller-decided put.
store::StoreResult<void> option_put(store::Store& store, proto::ByteView payload, bool row_exists);
// "recovery_check" 0x7C, caller-decided put.
store::StoreResult<void> recovery_state_put(store::Store& store, proto::ByteView payload,
                                            bool row_exists);
// "recovery_check" 0x7D, insert only.
store::StoreResult<void> recovery_value_insert(store::Store& store, proto::ByteView value);
// "identity" 0x01: a new record is inserted under a new item (AlreadyExists when the row is
// there), otherwise the payload is replaced.
store::StoreResult<void> identity_put(store::Store& store, proto::ByteView payload, bool is_new);
// "kt" 0x03: `earlier` is the row the caller read before (none: insert under a new item).
store::StoreResult<void> pin_put(store::Store& store, proto::ByteView payload,
                                 const std::optional<store::StoredRow>& earlier);
// "app_settings" 0x5E, caller-decided put.
store::StoreResult<void> app_settings_put(store::Store& store, proto::ByteView payload,
                                          bool row_exists);
// "backup_seed" 0x5D, insert only.
store::StoreResult<void> backup_seed_insert(store::Store& store, proto::ByteView seed);
// "app_draft" at the draft's id, read-then-put under the caller's (existing) item: UnknownItem
// when the store holds no such item.
store::StoreResult<void> draft_row_put(store::Store& store, const store::RowId& draft_id,
                                       const store::ItemId& item, proto::ByteView payload);
// "app_sent" at the message's id, insert only under the caller's item.
store::StoreResult<void> sent_row_insert(store::Store& store, const store::RowId& message_id,
                                         const store::ItemId& item, proto::ByteView payload);
// "app_support" at the caller's id, read-then-put under a new item when absent.
store::StoreResult<void> support_row_put(store::Store& store, const store::RowId& row_id,
                                         proto::ByteView payload);
// "app_spam": every (id, payload) entry in order, read-then-put under a new item each; the first
// failure ends the call and nothing of the list is written. An empty list commits.
using SpamRowEntry = std::pair<store::RowId, proto::Bytes>;
store::StoreResult<void> spam_rows_put(store::Store& store, std::span<const SpamRowEntry> entries);

// The names the draft and sent-copy jobs call them by: `write_draft_row` is the draft row put;
// `write_sent_copy_row` writes the sent copy of a message whose row may already exist (a message
// sent again after an edit), read-then-put under the caller's item.
inline store::StoreResult<void> write_draft_row(store::Store& store, const store::RowId& draft_id,
                                                const store::ItemId& item,
                                                proto::ByteView encoded) {
  return draft_row_put(store, draft_id, item, encoded);
}
store::StoreResult<void> write_sent_copy_row(store::Store& store, const store::RowId& message_id,
                                             const store::ItemId& item, proto::ByteView encoded);

}  // namespace vantrel::api
