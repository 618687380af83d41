#pragma once
// The mail search command's body: the request checked, the search handle asked for one id more
// than is shown, and one hit built per kept id from the mailbox and the stored messages.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/contacts/contact_extras.hpp"
#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/search/scan_search.hpp"

namespace vantrel::api {

struct Session;

// A contact as the lists name it: the nickname the user gave it where one is set, else its
// display name (empty when it has neither; its handle is on its mail anyway).
struct ContactName {
  std::string user_id;
  std::string name;
  friend bool operator==(const ContactName&, const ContactName&) = default;
};
std::vector<ContactName> contact_names(std::span<const ContactSnapshotEntry> contacts,
                                       const proto::ContactNotes& notes);

// Beside each "from:" and "to:" word of the query (the words left once its filters and flag words
// are taken), the addresses of the contacts whose name holds the word's value: the value's words
// (as the index reads words: runs of letters and digits, letter case and accents folded) are a run
// of the name's words in their order, the last one only a beginning when the value ends with
// "*". A word that names no contact is left out.
search::PartyNames contact_party_names(std::string_view query,
                                       std::span<const ContactName> contacts);

// The same over the session's contact book and the user's contact notes: nothing asked of either
// for a query without a "from:" or "to:" word, no names without a contact book, display names
// alone when the notes do not load.
rt::awaitable<search::PartyNames> session_party_names(std::shared_ptr<Session> session,
                                                      std::string query);

// invalid_settings for a request outside its limits (before the handle runs); the handle's
// error kind as it gives it; else at most 200 hits in the handle's order, `truncated` when it gave
// more. A hit's message fields are empty when its message cannot be loaded, its item fields
// (folder, date, marks) zero when the mailbox has no item for the id. The query's party words
// also find the mail of the people `names` gives for them.
std::expected<ipc::SearchResults, proto::ErrorKind> search_mail(
    const search::MailSource& source, const search::SearchHandle& handle,
    const proto::SearchRequest& request, const search::PartyNames& names = {});

// The same over the mail state and store a mail job holds (no draft counts as scheduled).
std::expected<ipc::SearchResults, proto::ErrorKind> search_mail(
    MailRead& read, const search::SearchHandle& handle, const proto::SearchRequest& request,
    const search::PartyNames& names = {});

// The same over a mail source, called on a blocking-pool thread that holds no lock. The
// scanning handle searches in one read. The index's handle (`search::IndexSearchHandle`) makes
// its mailbox steps in reads of their own and every index query between two reads, never inside
// one: the index's writers hold the index's lock while its directory waits for the store's, which
// a read holds. A read that fails answers its error kind.
std::expected<ipc::SearchResults, proto::ErrorKind> search_mail(
    MailSource& mail, const search::SearchHandle& handle, const proto::SearchRequest& request,
    const search::PartyNames& names = {});

}  // namespace vantrel::api
