#pragma once
// Adopting what the user's other devices wrote: one reconciliation pass for the app session,
// run by the session's own-state event task once when it starts, again on every engine event
// that says operations of another own device changed the account's own state (the app-data
// event: keys under "app/", "theme/", "account/" or drafts), and whenever its receiver of the
// engine's events fell behind (a lagged receiver may have missed such an event). Passes never
// overlap: the one task runs them one after another.

#include <functional>
#include <memory>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/own_state/reconcile.hpp"
#include "vantrel/mail/delivery/engine.hpp"

namespace vantrel::api::own_state {

// The pass for the app session, when it still runs: the own records, the settings, then this
// device's membership record published. A failure is logged as "own_state_sync_failed" or
// "membership_not_published" with its code, an adoption that took something in as
// "own_state_adopted" (info) with the drafts count and the three flags.
rt::awaitable<void> adopt_own_state(std::weak_ptr<AppSession> app);

// Which engine events announce a change of the account's own state made on another device.
using OwnStateEventFilter = std::function<bool(const mail::EngineEvent&)>;
// The engine's app-data event (number 9), which the sync applier sends after it applied another
// own device's operations on own-state keys.
bool own_state_changed_event(const mail::EngineEvent& event);

// Adopts once, then once per matching event and per lag report, one at a time; ends when the
// broadcast closes or the app session is gone. Holds the app session weakly.
rt::awaitable<void> own_state_event_task(std::weak_ptr<AppSession> app,
                                         mail::EngineEventReceiver events,
                                         OwnStateEventFilter is_own_state_event);

// Registers the task as the app session's own-state events starter.
void install_own_state_event_starter();

}  // namespace vantrel::api::own_state
