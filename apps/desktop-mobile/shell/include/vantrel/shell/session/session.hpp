#pragma once
// The session's side of the shell: the start of the app session from a parked account and the
// session commands.

#include <functional>
#include <memory>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/onboarding/onboarding.hpp"
#include "vantrel/shell/session/events.hpp"
#include "vantrel/shell/session/registration.hpp"

namespace vantrel::shell {

// Takes the parked account out of `onboarding` and, under the slot's command lock, opens its app
// session in `slot`; then installs it (events.hpp). A slot that already holds a current session
// keeps it (the parked account is dropped); one with a background session answers
// already_initialized. not_initialized when nothing is parked.
rt::awaitable<std::expected<api::AppSessionHandle, ipc::UiError>> start_app_session(
    Onboarding& onboarding, api::SessionSlot& slot);

// After an accepted credential: the checked session when it is the unlocked one (the guard
// refreshed), else the background session taken, its activity raised and made the unlocked one;
// not_initialized when there is none. The caller holds the slot's command lock.
api::KindResult<api::AppSessionHandle> adopt_verified_session(api::SessionSlot& slot,
                                                              const api::AppSessionHandle& checked);

// The tray's "Lock now": the parked account dropped, the session locked as session_lock does
// (into the background when delivering while locked), then "session_locked" through `sink`
// with the idle cause's record when a session was moved or stopped. `onboarding` may be null.
rt::awaitable<void> tray_lock_task(Onboarding* onboarding, api::SessionSlot& slot, EventSink sink);
// The handler the start-up gives the tray's "lock" item: finds the slot and the onboarding state
// among the application's states and spawns tray_lock_task on `runtime`, not awaited. Nothing
// when the slot is not set up.
std::function<void(host::HostApp&)> tray_lock_handler(rt::Handle runtime, EventSink sink);

}  // namespace vantrel::shell
