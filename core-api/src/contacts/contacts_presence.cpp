/*
 * Builds the presence view from the session's mail engine: the user's own sharing flag and one row
 * per contact in the engine's status snapshot. Without an engine the view is returned as built by
 * default.
 */
#include "vantrel/api/contacts/contacts_presence.hpp"

#include <mutex>
#include <utility>

#include "vantrel/api/session/session_access.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/status_task.hpp"

namespace vantrel::api {

namespace {

// A value outside the three named ones also ends as Unknown.
ipc::PresenceState presence_view_state(mail::PresenceState s) {
  switch (s) {
    case mail::PresenceState::Online:
      return ipc::PresenceState::Online;
    case mail::PresenceState::Offline:
      return ipc::PresenceState::Offline;
    case mail::PresenceState::Unknown:
      break;
  }
  return ipc::PresenceState::Unknown;
}

}  // namespace

ipc::PresenceView contacts_presence(const Session& session) {
  ipc::PresenceView view;
  const auto& engine = session_engine(session);
  if (!engine) return view;
  if (engine->links) {
    // The lock covers only this flag and is released before the snapshot is taken.
    std::lock_guard lock(engine->links->status_mutex);
    view.sharing = engine->links->status.enabled;
  }
  for (auto& [status, address] : mail::contact_status_snapshot(*engine)) {
    view.contacts.push_back(
        {std::move(address), presence_view_state(status.state), status.last_seen});
  }
  return view;
}

}  // namespace vantrel::api
