/*
 * Reads entries out of the sync state by key prefix, either the whole state or one namespace,
 * through one shared helper.
 */
#include "vantrel/mail/delivery/sync_entries.hpp"

#include <algorithm>
#include <array>

namespace vantrel::mail {

namespace {

SyncEntryList entries_under(const sync::SyncState& state, std::string_view prefix) {
  auto named = sync::sync_named_values(state, prefix);
  // The prefix goes in front of the key: under "theme/", a key "x" becomes "theme/x".
  for (auto& [key, value] : named) key.insert(0, prefix);
  return named;
}

}  // namespace

SyncEntryList sync_entries_all(const sync::SyncState& state) { return entries_under(state, ""); }

std::expected<SyncEntryList, NamespaceRefused> sync_entries_in(const sync::SyncState& state,
                                                               std::string_view name_space) {
  static constexpr std::array<std::string_view, 3> kReadable = {"account/", "theme/", "app/"};
  // Exact match, slash included: "theme" is refused.
  if (std::find(kReadable.begin(), kReadable.end(), name_space) == kReadable.end()) {
    return std::unexpected(NamespaceRefused{});
  }
  return entries_under(state, name_space);
}

}  // namespace vantrel::mail
