/*
 * Stores, lists and removes archive notices, outgoing ones keyed by peer and device and incoming
 * ones by sender. Puts run in a transaction and place rows under the item that load_mail_state
 * gives. Outgoing notices are saved together with the archive meta, while an incoming one replaces
 * a stored one only if it is newer. The two coroutines run such work as store jobs and turn store
 * errors into delivery errors.
 */
#include "vantrel/mail/store/archive_notices.hpp"

#include <algorithm>
#include <utility>

#include "stored_rows.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {

using detail::decode_stored;
using detail::encode_stored;
using detail::lift;

// Each notice comes with its row id, which delete_archive_notice_out_job needs to remove it.
MailResult<std::vector<std::pair<store::RowId, proto::ArchiveNoticeOut>>> list_archive_notices_out(
    store::Store& store) {
  return detail::list_stored_readable<proto::ArchiveNoticeOut>(store,
                                                               tables::kArchiveNoticeOut.name);
}

// The row ids are dropped and the notices sorted by sender, so the order doesn't depend on the
// ids. An address starting with B (0x42) comes before one starting with a (0x61).
MailResult<std::vector<proto::ArchiveNoticeIn>> list_archive_notices_in(store::Store& store) {
  auto rows = detail::list_stored<proto::ArchiveNoticeIn>(store, tables::kArchiveNoticeIn.name,
                                                          tables::kArchiveNoticeIn.word);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<proto::ArchiveNoticeIn> out;
  out.reserve(rows->size());
  for (auto& [id, notice] : *rows) out.push_back(std::move(notice));
  // std::string_view compares bytewise (char_traits<char> compares as unsigned char).
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.from.view() < b.from.view(); });
  return out;
}

// Notices and meta share one transaction, so the meta isn't saved without the notices it goes
// with. An empty list still saves the meta. Two notices for the same peer and device map to the
// same row id.
MailResult<void> put_archive_notices_out(store::Store& store,
                                         std::span<const proto::ArchiveNoticeOut> notices,
                                         const ArchiveMeta& meta) {
  auto item = load_mail_state(store);
  if (!item) return std::unexpected(std::move(item.error()));
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    for (const auto& n : notices) {
      auto bytes = encode_stored(n, tables::kArchiveNoticeOut.word);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      const auto row_id = archive_notice_out_row_id(n.peer.view(), n.peer_device);
      if (auto r = upsert_mail_row(txn, tables::kArchiveNoticeOut.name, row_id, *item, *bytes);
          !r) {
        return r;
      }
    }
    return save_archive_meta(txn, meta);
  });
}

// Returns true when the notice was written and false when the stored one is kept. The comparison
// and the write share a transaction, so both concern the same stored row. item is used just for an
// insert.
MailResult<bool> put_archive_notice_in(store::Store& store, const store::RowId& row_id,
                                       const proto::ArchiveNoticeIn& notice,
                                       const store::ItemId& item) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<bool> {
    auto row = lift(store::txn_get_row(txn, tables::kArchiveNoticeIn.name, row_id));
    if (!row) return std::unexpected(std::move(row.error()));
    auto bytes = encode_stored(notice, tables::kArchiveNoticeIn.word);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!row->has_value()) {
      auto r =
          lift(store::txn_insert_row(txn, tables::kArchiveNoticeIn.name, row_id, item, *bytes));
      if (!r) return std::unexpected(std::move(r.error()));
      return true;
    }
    auto stored =
        decode_stored<proto::ArchiveNoticeIn>((*row)->payload, tables::kArchiveNoticeIn.word);
    // A stored notice that can't be decoded is reported, not overwritten.
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Equal times count as not newer, so the same notice arriving again gives false: with 100
    // stored, 100 is dropped and 101 replaces it.
    if (stored->issued_at >= notice.issued_at) return false;
    auto r = lift(store::txn_update_row(txn, tables::kArchiveNoticeIn.name, row_id, *bytes));
    if (!r) return std::unexpected(std::move(r.error()));
    return true;
  });
}

// The notice is taken by value and moved into the body, so the job doesn't depend on the caller's
// object. The row id comes from the sender alone, which gives each sender one row.
rt::awaitable<StoreJobResult<bool>> archive_notice_in_job(StoreJobContext ctx,
                                                          proto::ArchiveNoticeIn notice) {
  auto body = [notice = std::move(notice)](
                  MailState&, store::Store& store,
                  const StoreJobEnv&) -> std::expected<bool, DeliveryError> {
    auto item = load_mail_state(store);
    if (!item) return std::unexpected(detail::job_error(std::move(item.error())));
    const auto row_id = archive_notice_in_row_id(notice.from.view());
    auto r = put_archive_notice_in(store, row_id, notice, *item);
    if (!r) return std::unexpected(detail::job_error(std::move(r.error())));
    return *r;
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

// Deletes without reading the notice and hands on the bool from store_delete_row.
rt::awaitable<StoreJobResult<bool>> delete_archive_notice_out_job(StoreJobContext ctx,
                                                                  store::RowId row_id) {
  auto body = [row_id](MailState&, store::Store& store,
                       const StoreJobEnv&) -> std::expected<bool, DeliveryError> {
    auto r = store::store_delete_row(store, tables::kArchiveNoticeOut.name, row_id);
    if (!r) return std::unexpected(DeliveryError::storage(std::move(r.error())));
    return *r;
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::mail
