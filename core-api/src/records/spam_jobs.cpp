/*
 * Filters given mail ids down to received mail, and reads the stored spam samples, each as a plain
 * function plus a job wrapping it. The filter works on the mailbox in MailState and leaves the
 * store alone; the reader does the reverse.
 */
#include "vantrel/api/records/spam_jobs.hpp"

#include "vantrel/api/account/account_rows.hpp"

namespace vantrel::api::records {

// Input order and repeats are kept: for ids a, b, a with b not a received mail, the result is a,
// a. Ids the mailbox does not hold are dropped without an error.
std::vector<proto::Id16> spam_candidates(const mail::Mailbox& mailbox,
                                         const std::vector<proto::Id16>& ids) {
  std::vector<proto::Id16> out;
  for (const auto& id : ids) {
    const auto* item = mail::mailbox_find(mailbox, id);
    if (item && item->origin == proto::MailOrigin::Received) out.push_back(id);
  }
  return out;
}

store::StoreResult<SpamRecords> spam_records(store::Store& store) {
  auto ids = store::store_list_row_ids(store, kAppSpamTable);
  if (!ids) return std::unexpected(std::move(ids.error()));
  SpamRecords out;
  for (const auto& id : *ids) {
    auto row = store::store_get_row(store, kAppSpamTable, id);
    if (!row) return std::unexpected(std::move(row.error()));
    // A listed row that is no longer there, or below one whose sample does not decode, is skipped;
    // a store error ends the whole read.
    if (!*row) continue;
    auto sample =
        mail::decode_spam_sample(proto::ByteView((*row)->payload.data(), (*row)->payload.size()));
    row->reset();  // the zeroing buffer: wiped over its capacity here
    if (sample) out.emplace_back(id, std::move(*sample));
  }
  return out;
}

rt::awaitable<mail::StoreJobResult<std::vector<proto::Id16>>> spam_candidates_job(
    mail::StoreJobContext ctx, std::vector<proto::Id16> ids) {
  auto body = [ids = std::move(ids)](mail::MailState& state, store::Store&,
                                     const mail::StoreJobEnv&)
      -> std::expected<std::vector<proto::Id16>, mail::DeliveryError> {
    return spam_candidates(state.mailbox, ids);
  };
  return mail::run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<mail::StoreJobResult<SpamRecords>> spam_records_job(mail::StoreJobContext ctx) {
  auto body = [](mail::MailState&, store::Store& store,
                 const mail::StoreJobEnv&) -> std::expected<SpamRecords, mail::DeliveryError> {
    auto r = spam_records(store);
    if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    return std::move(*r);
  };
  return mail::run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::api::records
