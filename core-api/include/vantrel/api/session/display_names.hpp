#pragma once
// The names the session calls people by: the own display name (the profile's) under the own
// address, and each contact's name, as the contact's card gives it, under the contact's address.
// Sent mail names its sender and recipients from them, and the delivery views their recipients.

#include <string_view>

#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// The pairs (address text, display name) by address, empty names left out; the own name wins
// over a contact's under the same address.
records::NameList display_names_of(std::string_view own_text, std::string_view own_name,
                                   const mail::ContactsState& contacts);

// The names read now from the identity record and the contact book (under their locks, each
// only while it is copied): the session's `names` replaced whole with them, and a copy answered.
rt::awaitable<records::NameList> session_names(Session& session);

// The name under `address`, empty when there is none.
std::string_view name_of(const records::NameList& names, std::string_view address);

// Each delivery view of the conversation's messages named from `names` (none when the list has
// no name for its recipient).
void name_deliveries(ipc::ConversationView& view, const records::NameList& names);

}  // namespace vantrel::api
