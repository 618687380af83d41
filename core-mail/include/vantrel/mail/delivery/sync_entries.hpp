#pragma once
// The sync log's path-keyed entries as the engine lists them: all of them, or those of one of the
// three namespaces other subsystems may read through the engine ("account/", "theme/", "app/").

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

using SyncEntryList = std::vector<std::pair<std::string, std::optional<sync::SyncValue>>>;

// Every entry, full key and value, in key order.
SyncEntryList sync_entries_all(const sync::SyncState& state);

struct NamespaceRefused {
  friend bool operator==(const NamespaceRefused&, const NamespaceRefused&) = default;
};
// The entries whose key begins with `name_space`, which must be exactly one of the three
// namespaces; any other text is refused and nothing is read.
std::expected<SyncEntryList, NamespaceRefused> sync_entries_in(const sync::SyncState& state,
                                                               std::string_view name_space);

}  // namespace vantrel::mail
