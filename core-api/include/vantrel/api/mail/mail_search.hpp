#pragma once
// The mail search command's body: the request checked, the search handle asked for one id more
// than is shown, and one hit built per kept id from the mailbox and the stored messages.

#include <expected>

#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/search/scan_search.hpp"

namespace vantrel::api {

// invalid_settings for a request outside its limits (before the handle runs); the handle's
// error kind as it gives it; else at most 200 hits in the handle's order, `truncated` when it gave
// more. A hit's message fields are empty when its message cannot be loaded, its item fields
// (folder, date, marks) zero when the mailbox has no item for the id.
std::expected<ipc::SearchResults, proto::ErrorKind> search_mail(
    const search::MailSource& source, const search::SearchHandle& handle,
    const proto::SearchRequest& request);

// The same over the mail state and store a mail job holds (no draft counts as scheduled).
std::expected<ipc::SearchResults, proto::ErrorKind> search_mail(
    MailRead& read, const search::SearchHandle& handle, const proto::SearchRequest& request);

// The same over a mail source, called on a blocking-pool thread that holds no lock. The
// scanning handle searches in one read. The index's handle (`search::IndexSearchHandle`) makes
// its mailbox steps in reads of their own and every index query between two reads, never inside
// one: the index's writers hold the index's lock while its directory waits for the store's, which
// a read holds. A read that fails answers its error kind.
std::expected<ipc::SearchResults, proto::ErrorKind> search_mail(
    MailSource& mail, const search::SearchHandle& handle, const proto::SearchRequest& request);

}  // namespace vantrel::api
