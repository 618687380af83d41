#pragma once
// The one write frame of the mail store: the store's own transaction with the mail store's error.
// BEGIN IMMEDIATE (its failure is Store(Database) and nothing runs), the body, the key buckets of
// the items created in it saved once each in ascending order, COMMIT, then the shredding of the
// blob files the body removed and one flush of the blob directory. On any failure: ROLLBACK, the
// created item keys forgotten, the written blob files removed, and the stopping error returned.

#include <utility>

#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

template <class T>
concept MailBodyResult = std::same_as<typename T::error_type, MailStoreError>;

// Runs `body(StoreTxn&) -> MailResult<T>` in one transaction.
template <class F>
auto mail_store_transaction(store::Store& s, F&& body)
    -> std::invoke_result_t<F, store::StoreTxn&> {
  static_assert(MailBodyResult<std::invoke_result_t<F, store::StoreTxn&>>,
                "a mail-store body answers MailResult<T>");
  return store::store_transaction(s, std::forward<F>(body));
}

// The upsert of the mail tables, with their error: a store failure passes unchanged.
inline MailResult<void> upsert_mail_row(store::StoreTxn& txn, std::string_view table,
                                        const store::RowId& row_id, const store::ItemId& item,
                                        proto::ByteView payload) {
  auto r = store::upsert_row(txn, table, row_id, item, payload);
  if (!r) return std::unexpected(MailStoreError(std::move(r.error())));
  return {};
}

}  // namespace vantrel::mail
