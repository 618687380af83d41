#pragma once
// Starting the organisation policy watch of an unlocked account: the policy service address
// (the deployment's policy endpoint; none for a sovereign deployment that names none; else
// VANTREL_POLICY_URL, an empty value giving no address; else the loopback default on 8085), the
// stored address of the organisation's own service (row 0xC3) winning for the watch, and exactly
// one watch per app session, its handle the single task the lock paths abort.

#include <string>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/policy/watch.hpp"
#include "vantrel/net/policy/policy_client.hpp"

namespace vantrel::api {

// The resolved base address of the policy service; empty when there is none.
std::string policy_base_address();
// The policy service client of the organisation commands: server_unreachable when the address
// is empty or refused by the deployment.
KindResult<net::PolicyClient> policy_url();

// Starts the watch for the app session's running session unless there is no address, no
// organisation state or a watch already runs. Logs "policy_watch_started" or, when no client can
// be built, "policy_watch_not_started". The watch mutex is never held across a wait.
rt::awaitable<void> start_policy_watch(AppSessionHandle app,
                                       PolicyWatchSettings settings = PolicyWatchSettings{});
// The same spawned as a task of its own on the session's runtime.
void policy_watch_task(const AppSessionHandle& app);

}  // namespace vantrel::api
