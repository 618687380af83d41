#pragma once
// Which optional sections the settings screen shows (family, organisation, upgrade), from the
// account's stored plan, family, business and sponsor states and the organisation policy state
// the session holds.

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/records/command_utilities.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// The four states read in the session's store jobs, each failure answered as its kind;
// not_initialized without a session. The sponsor counts while the account's own sponsorship is
// not upgraded; the organisation while the session holds an organisation's policy state.
rt::awaitable<KindResult<records::Sections>> settings_sections_view(SessionHandle session);

}  // namespace vantrel::api
