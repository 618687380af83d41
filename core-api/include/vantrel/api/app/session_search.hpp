#pragma once
// The mail search a running session hands out. Every handle is of the scanning form: it parses
// the query and checks the items of the source the caller passes (the engine's mailbox, inside
// one of its store jobs). The session's full-text index (`SessionIndex`, kept by the engine) is
// not read by these handles.

#include <memory>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/search/scan_search.hpp"

namespace vantrel::api {

// A new handle for the session's mail; never fails.
std::shared_ptr<search::SearchHandle> session_search_handle(const Session& session);

// The handle of the app session's core session.
std::shared_ptr<search::SearchHandle> session_service_handle(const AppSession& app);

}  // namespace vantrel::api
