#pragma once
// Archive notices: the signed statements that tell a correspondent's devices whether their mail
// with this account is archived by its organisation. Notices to send wait in
// "archive_notice_out" (one per peer device) until the sender removed them; notices received
// live in "archive_notice_in" (one per sender address, the latest issued kept). The archive
// copies' meta row (archive_copies.hpp) is written together with the notices it announces.

#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/proto/mail/pending_frames.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

// In row-id order; Malformed "archive notice" for a row that does not decode.
MailResult<std::vector<std::pair<store::RowId, proto::ArchiveNoticeOut>>> list_archive_notices_out(
    store::Store& store);
// Sorted by `from`, bytewise (a proper prefix first).
MailResult<std::vector<proto::ArchiveNoticeIn>> list_archive_notices_in(store::Store& store);

// Upserts each notice under the mail-state item (a pending notice for the same device is
// replaced) and saves the meta, in one transaction: both become durable or neither.
MailResult<void> put_archive_notices_out(store::Store& store,
                                         std::span<const proto::ArchiveNoticeOut> notices,
                                         const ArchiveMeta& meta);
// Stores a received notice unless the stored one for its sender was issued as late or later;
// true when it wrote.
MailResult<bool> put_archive_notice_in(store::Store& store, const store::RowId& row_id,
                                       const proto::ArchiveNoticeIn& notice,
                                       const store::ItemId& item);

// The inbound exchange's job, after the notice was verified: the row of `notice.from`.
rt::awaitable<StoreJobResult<bool>> archive_notice_in_job(StoreJobContext ctx,
                                                          proto::ArchiveNoticeIn notice);
// The notice sender's job once a notice went out; false when the row was already gone.
rt::awaitable<StoreJobResult<bool>> delete_archive_notice_out_job(StoreJobContext ctx,
                                                                  store::RowId row_id);

}  // namespace vantrel::mail
