#pragma once
// The contacts' presence as the running session's engine knows it: whether the account shares
// its own status, and each contact's state and last-seen time from the status table.

#include "vantrel/ipc/contacts/contacts.hpp"

namespace vantrel::api {

struct Session;

// Empty (not sharing, no contacts) when the session has no engine.
ipc::PresenceView contacts_presence(const Session& session);

}  // namespace vantrel::api
