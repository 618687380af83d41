#include "vantrel/api/compose/compose_store.hpp"

#include <algorithm>
#include <limits>

namespace vantrel::api::compose {

std::optional<ComposeDraft> RecordComposeStore::get_draft(const Id16& id) const {
  const auto it = record_.drafts.find(id);
  if (it == record_.drafts.end()) return std::nullopt;
  return it->second;
}

std::vector<Id16> RecordComposeStore::list_drafts() const {
  std::vector<Id16> ids;
  ids.reserve(record_.drafts.size());
  for (const auto& [id, d] : record_.drafts) ids.push_back(id);
  return ids;
}

void RecordComposeStore::put_draft(const Id16& id, ComposeDraft draft) {
  record_.drafts.insert_or_assign(id, std::move(draft));
  changed_.insert(id);
}

std::optional<ComposeDraft> RecordComposeStore::remove_draft(const Id16& id) {
  changed_.insert(id);
  const auto it = record_.drafts.find(id);
  if (it == record_.drafts.end()) return std::nullopt;
  ComposeDraft d = std::move(it->second);
  record_.drafts.erase(it);
  return d;
}

std::uint32_t RecordComposeStore::create_group(std::string name, std::vector<std::string> members) {
  groups_changed_ = true;
  for (auto& g : record_.groups) {
    if (g.name == name) {
      g.members = std::move(members);
      return g.id;
    }
  }
  const std::uint32_t id = record_.group_counter;
  if (record_.group_counter != std::numeric_limits<std::uint32_t>::max()) ++record_.group_counter;
  record_.groups.push_back(ContactGroup{std::move(name), std::move(members), id});
  return id;
}

bool RecordComposeStore::update_group(std::uint32_t id, std::string name,
                                      std::vector<std::string> members) {
  for (auto& g : record_.groups) {
    if (g.id == id) {
      g.name = std::move(name);
      g.members = std::move(members);
      groups_changed_ = true;
      return true;
    }
  }
  return false;
}

bool RecordComposeStore::delete_group(std::uint32_t id) {
  const auto before = record_.groups.size();
  std::erase_if(record_.groups, [id](const ContactGroup& g) { return g.id == id; });
  const bool removed = record_.groups.size() != before;
  groups_changed_ = groups_changed_ || removed;
  return removed;
}

MemoryComposeStore::MemoryComposeStore() : mailbox_(mail::new_mailbox({}, {})) {}

bool MemoryComposeStore::poisoned() const {
  std::lock_guard lk(m_);
  return poisoned_;
}

}  // namespace vantrel::api::compose
