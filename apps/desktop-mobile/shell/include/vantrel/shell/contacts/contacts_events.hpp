#pragma once
// The session's contact changes as the window's "contacts_changed" events: a contact added
// {"kind":"contact_added","user_id","display_name"}, a request waiting
// {"kind":"request_received","user_id","display_name"}, an outgoing request's status
// {"kind":"request_status","user_id","status"} ("sending", "waiting", "delivered", "failed",
// "expired").

#include <optional>
#include <string>

#include "vantrel/api/session/session.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/shell/session/events.hpp"

namespace vantrel::shell {

// The payload of one change; none for a kind the window does not read.
std::optional<std::string> contacts_changed_json(const api::ContactChange& change);

// Until the channel closes: each change sent to the window; a lagged receiver asks the window to
// read the contacts again ({"kind":"lagged"}).
rt::awaitable<void> contacts_event_pump(EventSink sink,
                                        rt::BroadcastReceiver<api::ContactChange> receiver);

// Starts the pump on the session's contacts state, when it has one.
void start_contacts_event_pump(api::Session& session, EventSink sink);

}  // namespace vantrel::shell
