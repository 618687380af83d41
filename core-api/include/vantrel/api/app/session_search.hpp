#pragma once
// The mail search a running session hands out: the index's handle when the session holds a
// full-text index (`search::indexed_search_handle` over `SessionIndex::matching_ids`), the
// scanning one otherwise. Either searches the source the caller passes (the engine's mailbox,
// inside one of its store jobs). Ask for a handle for every request: the session's index is
// looked up afresh each time.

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
