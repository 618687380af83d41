#pragma once
// Keeping a search under a name: the name trimmed and checked, the request checked as a search
// checks it, then, in one update of the settings service, the saved search of the same name
// given the new request (its id and name stay) or a new one appended with the next id. The
// service stores the record and tells its change listener, which syncs the "searches" section to
// the account's other devices. Listing, pinning and deleting go the same way; the
// "pinned_searches" section carries the pinned ids.

#include <cstdint>
#include <string_view>
#include <vector>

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

// The saved searches in stored order, copied under the settings lock.
std::vector<proto::SavedSearch> saved_searches(const SettingsService& service);

// The pinned ids in pin order, leaving out every id that no saved search has (a synced record
// from another device can leave one behind).
std::vector<std::uint32_t> pinned_searches(const SettingsService& service);

// Pinning moves the id to the end of the pinned ids; unpinning removes it (an unpinned search
// stays as it is, still a success). not_found, nothing stored, when no saved search has the id.
KindResult<void> pin_search(SettingsService& service, std::uint32_t id, bool pinned);

// Removes the saved search with the id and unpins it. not_found, nothing stored, when no saved
// search has the id. The id is never handed out again.
KindResult<void> delete_saved_search(SettingsService& service, std::uint32_t id);

}  // namespace vantrel::api
