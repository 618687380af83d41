#pragma once
// The one bring-up path: an unlocked Account becomes a running AppSession, the slot's current
// session.
//
// The session's own tasks that other parts of the core build are started through the starters
// registered in `SessionTaskStarters`, always in the table's order; each starter gets a weak
// reference to the app session (a task never keeps a locked session alive) and answers the
// handle it spawned, which is registered with the session.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "vantrel/api/app/app_session.hpp"

namespace vantrel::api {

enum class SessionTaskKind : std::uint8_t {
  TombstoneCheck = 0,
  PrekeyUpload = 1,
  OwnStateCommands = 2,
  OwnStateEvents = 3,
  EngineEvents = 4,
  HandleReservation = 5,
};
inline constexpr std::size_t kSessionTaskKinds = 6;

// One starter: the tasks it spawned (none when its context is absent, for example the pre-key
// upload of a session without one, or the reservation task of a registered account).
using SessionTaskStarter = std::function<std::vector<rt::TaskHandle<void>>(
    const std::weak_ptr<AppSession>& app, Session& session, const Account& account)>;
struct SessionTaskStarters {
  std::array<SessionTaskStarter, kSessionTaskKinds> starters;
};
// Installs the starter of `kind` (an empty function removes it).
void set_session_task_starter(SessionTaskKind kind, SessionTaskStarter starter);

// The bring-up. On failure the slot is as before and nothing of the session runs: the session
// start's kind, or the settings load's (the started session is stopped first). An abort after the
// session started stops it too before the abort goes on.
rt::awaitable<KindResult<AppSessionHandle>> open_app_session(Account account, SessionSlot& slot);

}  // namespace vantrel::api
