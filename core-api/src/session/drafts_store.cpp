/*
 * Keeps drafts, text pairs, groups and a pending value in members, and hands out copies, so
 * callers cannot change the store through what they read. Drafts are keyed by their id, while
 * groups are found by id or by name with a linear scan.
 */
#include "vantrel/api/session/drafts_store.hpp"

#include <algorithm>

namespace vantrel::api {

std::optional<StoreDraft> DraftsStore::draft_get(const proto::Id16& id) const {
  auto it = drafts_.find(id);
  if (it == drafts_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<proto::Id16, StoreDraft>> DraftsStore::draft_list() const {
  return {drafts_.begin(), drafts_.end()};
}

// Returns the draft that was replaced, or nullopt when the id is new.
std::optional<StoreDraft> DraftsStore::draft_put(const proto::Id16& id, StoreDraft draft) {
  auto it = drafts_.find(id);
  if (it == drafts_.end()) {
    drafts_.emplace(id, std::move(draft));
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(draft));
}

std::optional<StoreDraft> DraftsStore::draft_remove(const proto::Id16& id) {
  // Extracting the node takes the entry out of the map first, so its draft can be moved to the
  // caller without a copy.
  auto node = drafts_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<TextPair> DraftsStore::text_pairs() const { return text_pairs_; }

std::vector<StoreGroup> DraftsStore::group_list() const { return groups_; }

std::uint32_t DraftsStore::group_save_by_name(std::string name, std::vector<std::string> members) {
  for (auto& group : groups_) {
    if (group.name == name) {
      // A known name keeps its id and only its members change, so saving twice under one name adds
      // no second group.
      group.members = std::move(members);
      return group.id;
    }
  }
  const std::uint32_t id = next_group_id_;
  // The counter stops at kLastGroupId instead of wrapping round.
  if (next_group_id_ != kLastGroupId) ++next_group_id_;
  groups_.push_back(StoreGroup{std::move(name), std::move(members), id});
  return id;
}

bool DraftsStore::group_update(std::uint32_t id, std::string name,
                               std::vector<std::string> members) {
  auto it = std::ranges::find(groups_, id, &StoreGroup::id);
  if (it == groups_.end()) return false;
  it->name = std::move(name);
  it->members = std::move(members);
  return true;
}

bool DraftsStore::group_remove(std::uint32_t id) {
  return std::erase_if(groups_, [&](const StoreGroup& g) { return g.id == id; }) > 0;
}

std::optional<proto::Bytes> DraftsStore::pending_value() const { return pending_; }

std::unique_ptr<DraftsOps> new_drafts_store() { return std::make_unique<DraftsStore>(); }

}  // namespace vantrel::api
