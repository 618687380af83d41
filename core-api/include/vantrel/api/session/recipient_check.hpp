#pragma once
// The recipient check of the send path: every recipient text of a draft sorted into the first
// list whose rule it meets.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

struct RecipientCheck {
  // The recipient text and a copy of the contact entry's user digest.
  std::vector<std::pair<std::string, proto::Bytes>> key_change;
  std::vector<std::string> unknown;   // no address, or no contact under it
  std::vector<std::string> deleted;   // the contact's account was deleted
  std::vector<std::string> disabled;  // a disabled contact
  bool all_clear = true;
};

// Each text in order, the first rule deciding: no address or no contact under its canonical
// text (unknown); a deleted account; a disabled contact; an unreviewed key change. Every rule
// looks the address up by its canonical text, as the contacts service keeps it, so a recipient
// typed in capitals meets the same rules; the lists hold the texts as written.
RecipientCheck classify_recipients(const mail::ContactKeyBook& keys,
                                   const mail::ContactsState& contacts,
                                   const std::vector<std::string>& texts);

// The kind of the first non-empty list: key_change_pending, not_found, account_deleted,
// contact_disabled; none when all are empty.
std::optional<proto::ErrorKind> recipient_check_kind(const RecipientCheck& check);

// The classification under both read locks of the contact book (keys first).
rt::awaitable<std::optional<proto::ErrorKind>> check_recipients(
    mail::SharedContacts& contacts, const std::vector<std::string>& texts);

}  // namespace vantrel::api
