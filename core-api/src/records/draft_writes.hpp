#pragma once
// The draft writes of `apply_draft_changes` over changes the caller keeps: the compose frame
// writes the drafts of a call and then hands the same loaded drafts to the own-state cache, so
// no copy of their attachments is made for the store.

#include <optional>
#include <vector>

#include "vantrel/api/records/draft_rows.hpp"

namespace vantrel::api::records {

// As `apply_draft_changes`; the changes are only read.
StoreResult<std::vector<DraftResult>> write_draft_changes(
    Store& store, const std::vector<DraftChange>& changes,
    const std::optional<proto::ContactGroups>& groups);

}  // namespace vantrel::api::records
