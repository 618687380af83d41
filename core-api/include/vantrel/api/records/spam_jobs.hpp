#pragma once
// The spam filter's two store jobs: the reported items it may learn from (received items only)
// and every training row of "app_spam" that decodes.

#include <utility>
#include <vector>

#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/mailbox/spam.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api::records {

// The ids whose mailbox entry is a received item, in the given order, repeats kept.
std::vector<proto::Id16> spam_candidates(const mail::Mailbox& mailbox,
                                         const std::vector<proto::Id16>& ids);

using SpamRecords = std::vector<std::pair<store::RowId, mail::SpamSample>>;
// Every row of "app_spam" in row id order; a row that does not decode is left out. A listing or
// read failure ends the read. Each decrypted payload is wiped over its capacity (the store's
// zeroing buffer) before it is released.
store::StoreResult<SpamRecords> spam_records(store::Store& store);

rt::awaitable<mail::StoreJobResult<std::vector<proto::Id16>>> spam_candidates_job(
    mail::StoreJobContext ctx, std::vector<proto::Id16> ids);
rt::awaitable<mail::StoreJobResult<SpamRecords>> spam_records_job(mail::StoreJobContext ctx);

}  // namespace vantrel::api::records
