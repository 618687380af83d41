#pragma once
// The safety screen's views over the running app session: the safety settings with the spam
// counts, one contact's receive limit, and the account's send limit at this moment. The saves
// are the settings service's (the safety section); `apply_spam_settings` hands them on.

#include <string>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/mail/actions.hpp"

namespace vantrel::api {

// The stored safety section, the stored spam samples counted by direction, the messages now in
// Spam (one store job each) and the number of custom limits; a store failure answers its kind.
rt::awaitable<KindResult<ipc::SafetySettingsView>> read_safety_settings(AppSession& app);

// `user_id` read as a user address and found among the session's contacts by its canonical text
// (else not_found); its choice from the custom limits, the default, and what the engine counted
// from it in the last hour. Answers the canonical text too, as the view's `userId`.
rt::awaitable<KindResult<ipc::ReceiveLimitView>> receive_limit_view(AppSession& app,
                                                                    std::string user_id);

// The engine's send window now, each backing-off peer named as its contact is.
rt::awaitable<ipc::SendLimitView> send_limit_view(AppSession& app);

}  // namespace vantrel::api
