#pragma once
// The status of this account's outgoing network contact requests as the delivery engine moves
// it: a request waits until a device of the recipient takes one of its frames (delivered) or the
// engine gives its frames up with none left pending (expired). Each change is written to the
// network contact requests record under the contacts state's exchange lock, its views installed,
// and published as the contact change {1, user, status} (the interface's "request_status").
//
// `spawn_engine_event_tasks` is the app session's engine-events starter: it starts the status
// task on a receiver of its own; `install_engine_event_starter` registers it.

#include <memory>
#include <string>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/proto/identity/network_contact_requests.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::requests {

// Moves the user's request to `status` when its current status differs and is in `allowed` (any
// status when `allowed` is empty). Whether it changed; a store failure's session kind (a job
// that did not run to its end: internal).
rt::awaitable<KindResult<bool>> update_request_status(std::shared_ptr<Session> session,
                                                      std::string user,
                                                      std::vector<proto::RequestStatus> allowed,
                                                      proto::RequestStatus status);

// The step after the engine gave up a user's frames: the pending sends listed, and with none
// for `user` (no frame to any of its devices, no acceptance), its waiting request moved to
// expired. Whether it changed; the listing's or the update's failure kind.
rt::awaitable<KindResult<bool>> expire_unless_pending(std::shared_ptr<Session> session,
                                                      std::string user);

// Until the receiver closes or the session is gone: a frame delivered moves a waiting request to
// delivered; the frames dropped move it to expired unless the user still has a pending frame or
// acceptance (a failed listing skips the event). Missed events are skipped; a store failure of
// an update is dropped.
rt::awaitable<void> request_status_task(mail::EngineEventReceiver events,
                                        std::weak_ptr<Session> session);

// Spawns the status task on a new receiver of the session's engine events; its handle.
std::vector<rt::TaskHandle<void>> spawn_engine_event_tasks(const std::weak_ptr<AppSession>& app,
                                                           Session& session);
// Installs `spawn_engine_event_tasks` as the bring-up's engine-events starter.
void install_engine_event_starter();

}  // namespace vantrel::api::requests
