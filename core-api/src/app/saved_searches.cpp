/*
 * Keeps saved searches and the pins on them inside the app settings. Every change is a callback
 * given to SettingsService::update, which edits the settings in place and returns true for a
 * change, false for nothing to write, or an error. Pins are stored as bare ids in a list of their
 * own, so pinning checks that the search exists, reading drops ids without one, and deletion
 * clears both lists.
 */
#include "vantrel/api/app/saved_searches.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/account/account_options.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/account/theme.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/search/query.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

// The first and last scalar values that are not Unicode White_Space, and what lies between.
// Malformed bytes are never white space.
std::string trimmed(std::string_view text) {
  // The words are views into text, so copying from the start of the first to the end of the last
  // keeps the inner spacing: "  red  car " becomes "red  car".
  const auto words = search::split_query_words(text);
  if (words.empty()) return {};
  const char* first = words.front().data();
  const char* last = words.back().data() + words.back().size();
  return std::string(first, last);
}

bool saved_with_id(const proto::SearchesPrefs& searches, std::uint32_t id) {
  return std::any_of(searches.saved.begin(), searches.saved.end(),
                     [&](const proto::SavedSearch& x) { return x.id == id; });
}

}  // namespace

KindResult<proto::SavedSearch> save_search(SettingsService& service, std::string_view name,
                                           const proto::SearchRequest& request) {
  const std::string kept_name = trimmed(name);
  // The length is counted in characters, not bytes, and after trimming, so a name of nothing but
  // white space has length 0 and is refused.
  const std::size_t length = proto::utf8_char_count(kept_name);
  if (length < 1 || length > kSavedSearchNameMax)
    return std::unexpected(ErrorKind::InvalidSettings);
  if (auto checked = ipc::check_search_request(request); !checked)
    return std::unexpected(checked.error());
  std::optional<proto::SavedSearch> stored;
  auto updated = service.update([&](proto::AppSettings& s) -> KindResult<bool> {
    proto::SearchesPrefs& searches = s.sections.searches;
    auto found = std::find_if(searches.saved.begin(), searches.saved.end(),
                              [&](const proto::SavedSearch& x) { return x.name == kept_name; });
    // The name acts as the key. Saving under an existing name replaces the request but keeps the
    // id, so a pin on it still holds, and this works even when the list is full.
    if (found != searches.saved.end()) {
      // Copied before the early return, so the caller receives the entry even when nothing is
      // written.
      stored = *found;
      if (found->request == request) return false;  // nothing to write
      found->request = request;
      stored->request = request;
    } else {
      if (searches.saved.size() >= kSavedSearchesMax)
        return std::unexpected(ErrorKind::InvalidSettings);
      // Incrementing past the maximum would wrap to 0 and start handing out ids that may be in
      // use. Deletion leaves the counter alone, so ids are not reused.
      if (searches.counter == std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(ErrorKind::Internal);
      ++searches.counter;
      searches.saved.push_back(proto::SavedSearch{searches.counter, kept_name, request});
      stored = searches.saved.back();
    }
    if (auto valid = validate_app_settings(s, kept_theme); !valid) {
      return std::unexpected(valid.error());
    }
    return true;
  });
  if (!updated) return std::unexpected(updated.error());
  // Each callback path that ends without an error has filled stored, which is what makes this
  // dereference valid.
  return std::move(*stored);
}

std::vector<proto::SavedSearch> saved_searches(const SettingsService& service) {
  return service.current().sections.searches.saved;
}

std::vector<std::uint32_t> pinned_searches(const SettingsService& service) {
  // Pins and searches are read from one snapshot, so the filter compares lists of the same moment.
  const proto::AppSettings s = service.current();
  std::vector<std::uint32_t> ids;
  ids.reserve(s.sections.pinned_searches.ids.size());
  for (const std::uint32_t id : s.sections.pinned_searches.ids) {
    if (saved_with_id(s.sections.searches, id)) ids.push_back(id);
  }
  return ids;
}

KindResult<void> pin_search(SettingsService& service, std::uint32_t id, bool pinned) {
  return service.update([&](proto::AppSettings& s) -> KindResult<bool> {
    if (!saved_with_id(s.sections.searches, id)) return std::unexpected(ErrorKind::NotFound);
    std::vector<std::uint32_t>& ids = s.sections.pinned_searches.ids;
    const std::vector<std::uint32_t> before = ids;
    // Erasing before appending prevents duplicates and moves a repeated pin to the end: with 3, 5,
    // 7, pinning 5 gives 3, 7, 5, while pinning 7 leaves the list equal to before and writes
    // nothing.
    std::erase(ids, id);
    if (pinned) ids.push_back(id);
    if (ids == before) return false;
    if (auto valid = validate_app_settings(s, kept_theme); !valid) {
      return std::unexpected(valid.error());
    }
    return true;
  });
}

KindResult<void> delete_saved_search(SettingsService& service, std::uint32_t id) {
  return service.update([&](proto::AppSettings& s) -> KindResult<bool> {
    const std::size_t removed = std::erase_if(
        s.sections.searches.saved, [&](const proto::SavedSearch& x) { return x.id == id; });
    if (removed == 0) return std::unexpected(ErrorKind::NotFound);
    // Removed in the same update as the search, so no stored state has the pin without its search.
    std::erase(s.sections.pinned_searches.ids, id);
    if (auto valid = validate_app_settings(s, kept_theme); !valid) {
      return std::unexpected(valid.error());
    }
    return true;
  });
}

}  // namespace vantrel::api
