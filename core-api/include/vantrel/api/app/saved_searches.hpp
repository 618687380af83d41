#pragma once
// Keeping a search under a name: the name trimmed and checked, the request checked as a search
// checks it, then, in one update of the settings service, the saved search of the same name
// given the new request (its id and name stay) or a new one appended with the next id. The
// service stores the record and tells its change listener, which syncs the "searches" section to
// the account's other devices.

#include <string_view>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/proto/account/settings_sections.hpp"

namespace vantrel::api {

inline constexpr std::size_t kSavedSearchesMax = 50;
inline constexpr std::size_t kSavedSearchNameMax = 64;  // Unicode scalar values

// The stored saved search. invalid_settings: the name is empty or longer than 64 scalar values
// once white space (Unicode White_Space) is trimmed from both ends, the request breaks a search's
// limits, 50 searches are kept already and the name is new, or the changed record fails the
// settings' checks; internal: the id counter is at its maximum and the name is new; else the
// service's own error (its store failed). On any failure the settings stay as they were. Names
// are compared byte for byte (letter case counts). Blocks: call it on the blocking pool.
KindResult<proto::SavedSearch> save_search(SettingsService& service, std::string_view name,
                                           const proto::SearchRequest& request);

}  // namespace vantrel::api
